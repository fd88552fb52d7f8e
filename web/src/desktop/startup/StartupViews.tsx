import { X } from 'lucide-react';
import { APP_ICON_PATH, APP_ICON_SIZES, appConfig } from '../../boot/appConfig';
import { VersionBadge } from '../../shared/VersionBadge';
import { Button } from '../../shared/components/Button';
import { CopyLogsButton } from './CopyLogsButton';
import { DRAG_REGION_CLASS } from './dragRegionTagger';

function DragStrip() {
  return <div className={`${DRAG_REGION_CLASS} absolute inset-x-0 top-0 h-10`} aria-hidden />;
}

/** While the remote configuration and the saved session are being checked. */
export function LoadingView() {
  const size = APP_ICON_SIZES.loading;
  return (
    <div className="relative flex h-full w-full flex-col items-center justify-center gap-3" data-testid="view-loading">
      <DragStrip />
      <img src={APP_ICON_PATH} alt="" width={size} height={size} className="animate-pulse" draggable={false} />
      <p className="text-sm text-muted-foreground">Loading...</p>
      <VersionFooter />
    </div>
  );
}

/** The start failed: why, a retry and the log lines to send to support. */
export function InitErrorView({ error, onRetry }: { error: string | null; onRetry(): void }) {
  return (
    <div
      className="relative flex h-full w-full flex-col items-center justify-center gap-4 px-8"
      data-testid="view-init-error"
    >
      <DragStrip />
      <div className="flex h-14 w-14 items-center justify-center rounded-full bg-red-500/15 text-red-500">
        <X className="h-8 w-8" aria-hidden />
      </div>
      <h1 className="text-xl font-semibold">初始化失败</h1>
      {error && (
        <p className="max-w-md text-center text-sm break-words text-muted-foreground" data-testid="init-error-text">
          {error}
        </p>
      )}
      <div className="flex gap-3">
        <Button onClick={onRetry} data-testid="init-retry">
          重试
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
