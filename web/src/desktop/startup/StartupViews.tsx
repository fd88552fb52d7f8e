import { X } from 'lucide-react';
import { APP_ICON_PATH, APP_ICON_SIZES, appConfig } from '../../boot/appConfig';
import { VersionBadge } from '../../shared/VersionBadge';
import { Button } from '../../shared/components/Button';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import type { TextKey } from '../../boot/i18n/texts';
import { CopyLogsButton } from './CopyLogsButton';
import { DRAG_REGION_CLASS } from './dragRegionTagger';

function DragStrip() {
  return <div className={`${DRAG_REGION_CLASS} absolute inset-x-0 top-0 h-10`} aria-hidden />;
}

/** While the remote configuration and the saved session are being checked. */
export function LoadingView() {
  const { t } = useLanguage();
  const size = APP_ICON_SIZES.loading;
  return (
    <div className="relative flex h-full w-full flex-col items-center justify-center gap-3" data-testid="view-loading">
      <DragStrip />
      <img src={APP_ICON_PATH} alt="" width={size} height={size} className="animate-pulse" draggable={false} />
      <p className="text-sm text-muted-foreground">{t('loading')}</p>
      <VersionFooter />
    </div>
  );
}

/** The native half's error code in a failed start's text, if it carries one. */
export function initErrorCode(error: string | null): string | null {
  return error?.match(/\bE\d{4}\b/)?.[0] ?? null;
}

/** What a person can do about a failed start, from the kind of failure its code names. */
export function initErrorHint(code: string | null): TextKey {
  switch (code) {
    case 'E4001':
    case 'E4002':
    case 'E4003':
      return 'init_hint_network';
    case 'E4004':
    case 'E4006':
    case 'E4007':
    case 'E4008':
      return 'init_hint_panel';
    case 'E5001':
    case 'E5002':
    case 'E5003':
      return 'init_hint_config';
    default:
      return 'init_hint_other';
  }
}

/** The start failed: why, what to do, a retry and the log lines to send to support. */
export function InitErrorView({ error, onRetry }: { error: string | null; onRetry(): void }) {
  const { t } = useLanguage();
  const code = initErrorCode(error);
  return (
    <div
      className="relative flex h-full w-full flex-col items-center justify-center gap-4 px-8"
      data-testid="view-init-error"
    >
      <DragStrip />
      <div className="flex h-14 w-14 items-center justify-center rounded-full bg-red-500/15 text-red-500">
        <X className="h-8 w-8" aria-hidden />
      </div>
      <h1 className="text-xl font-semibold">{t('init_failed')}</h1>
      <p className="max-w-md text-center text-sm text-foreground" data-testid="init-error-hint">
        {t(initErrorHint(code))}
      </p>
      {error && (
        <p className="max-w-md text-center text-sm break-words text-muted-foreground" data-testid="init-error-text">
          <span data-verbatim>{error}</span>
        </p>
      )}
      <div className="flex gap-3">
        <Button onClick={onRetry} data-testid="init-retry">
          {t('retry')}
        </Button>
        <CopyLogsButton />
      </div>
      <VersionFooter />
    </div>
  );
}

/** The application's name and running version, at the foot of the views before sign-in. */
export function VersionFooter() {
  return (
    <div className="pointer-events-none absolute inset-x-0 bottom-3 flex justify-center gap-1 text-xs text-muted-foreground">
      <span>{appConfig.displayName}</span>
      <VersionBadge />
    </div>
  );
}
