import { useEffect, useRef, useState } from 'react';
import { ExternalLink, Loader2, MessageCircle, RefreshCw, X } from 'lucide-react';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { Button } from '../components/Button';
import { useIsMobile } from '../hooks/useIsMobile';
import { BUILTIN_SUPPORT_LINK, CHAT_FRAME_PATH, chatFrameSource, isEmbeddable } from './chatSettings';
import { useOssConfig } from './OssConfigProvider';
import { openLink } from '../lib/openLink';

/** After this long away, reopening the narrow panel loads the chat afresh. */
export const SUPPORT_RELOAD_AFTER_MS = 300_000;

const FULL_SANDBOX = 'allow-scripts allow-same-origin allow-forms allow-popups';

/**
 * The frame's sandbox. The chat runs as its own site, so it may keep its own storage; a chat
 * address on the application's own origin would reach the page (and its command bridge) through
 * that grant, so there it runs as an opaque origin instead.
 */
export function supportSandbox(address: string, pageOrigin: string = window.location.origin): string {
  // The page's own chat frame document runs no script (its policy allows none) and must not turn
  // the chat inside it into an opaque origin: the sandbox reaches the chat too.
  if (address.startsWith(`${CHAT_FRAME_PATH}?`)) return FULL_SANDBOX;
  try {
    if (new URL(address).origin !== pageOrigin) return FULL_SANDBOX;
  } catch {
    /* unparsable: the strict form */
  }
  return 'allow-scripts allow-forms allow-popups';
}

function isWebAddress(address: string): boolean {
  try {
    const { protocol } = new URL(address);
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

export interface SupportPanelProps {
  onClose(): void;
  userEmail?: string | null;
  userUuid?: string | null;
  visible?: boolean;
}

/** The support chat: in a frame when the site allows it, otherwise a button that opens it outside. */
export function SupportPanel({ onClose, userEmail, userUuid, visible = true }: SupportPanelProps) {
  const { t } = useLanguage();
  const { buildChatUrl, config } = useOssConfig();
  const narrow = useIsMobile();
  const address = buildChatUrl(userEmail, userUuid) ?? BUILTIN_SUPPORT_LINK;
  // Only web addresses are ever framed, and only where the page's policy lets the frame load;
  // anything else is offered outside (and refused there when it is no web address).
  const frameSource =
    isWebAddress(address) && isEmbeddable(address)
      ? chatFrameSource(address, typeof config?.crispId === 'string' ? config.crispId : null)
      : null;
  const embeddable = frameSource !== null;

  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [reloads, setReloads] = useState(0);
  const [created, setCreated] = useState(visible);
  const lastCheck = useRef(Date.now());

  const reload = () => {
    setLoading(true);
    setFailed(false);
    setReloads((n) => n + 1);
  };

  useEffect(() => {
    if (!visible) return;
    setCreated(true);
    if (!narrow || !loadedOnce) return;
    const now = Date.now();
    if (now - lastCheck.current > SUPPORT_RELOAD_AFTER_MS) reload();
    lastCheck.current = now;
    // Only a change of visibility is a reopening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visible]);

  const openOutside = () => {
    void openLink(address);
  };

  if (!narrow && !visible) return null;

  const header = (
    <div className="drag-region flex h-12 shrink-0 items-center gap-2 border-b px-4">
      <MessageCircle className="h-4 w-4 text-primary" aria-hidden />
      <h2 className="min-w-0 flex-1 truncate text-sm font-semibold">{t('help_support')}</h2>
      {embeddable && (
        <button
          type="button"
          aria-label="refresh"
          onClick={reload}
          disabled={loading}
          className="rounded p-1.5 text-muted-foreground hover:bg-secondary hover:text-foreground disabled:opacity-50"
        >
          <RefreshCw className={`h-4 w-4 ${loading ? 'animate-spin' : ''}`} />
        </button>
      )}
      <button
        type="button"
        title={t('open_in_browser')}
        aria-label={t('open_in_browser')}
        onClick={openOutside}
        className="rounded p-1.5 text-muted-foreground hover:bg-secondary hover:text-foreground"
      >
        <ExternalLink className="h-4 w-4" />
      </button>
      <button
        type="button"
        aria-label="close"
        onClick={onClose}
        className="rounded p-1.5 text-muted-foreground hover:bg-secondary hover:text-foreground"
      >
        <X className="h-4 w-4" />
      </button>
    </div>
  );

  const body = embeddable ? (
    <div className="relative min-h-0 flex-1">
      {created && (
        <iframe
          key={reloads}
          src={frameSource ?? undefined}
          title="Support"
          sandbox={supportSandbox(frameSource ?? address)}
          referrerPolicy="no-referrer"
          className="h-full w-full border-0 bg-white"
          onLoad={() => {
            setLoading(false);
            setFailed(false);
            setLoadedOnce(true);
          }}
          onError={() => {
            setLoading(false);
            setFailed(true);
          }}
        />
      )}
      {loading && !failed && (
        <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 bg-background text-sm text-muted-foreground">
          <Loader2 className="h-6 w-6 animate-spin text-primary" aria-hidden />
          {t('loading')}
        </div>
      )}
      {failed && (
        <div className="absolute inset-0 flex flex-col items-center justify-center gap-3 bg-background px-6 text-center">
          <p className="font-semibold">{t('load_failed')}</p>
          <p className="text-sm text-muted-foreground">{t('support_load_error')}</p>
          <div className="flex gap-2">
            <Button variant="outline" onClick={reload}>
              {t('retry')}
            </Button>
            <Button onClick={openOutside}>{t('open_in_browser')}</Button>
          </div>
        </div>
      )}
    </div>
  ) : (
    <div className="flex flex-1 items-center justify-center p-6">
      <div
        className="flex w-full max-w-sm flex-col items-center gap-3 rounded-xl border bg-card p-6 text-center"
        data-testid="support-external"
      >
        <MessageCircle className="h-8 w-8 text-primary" aria-hidden />
        <p className="font-semibold">{t('contact_support')}</p>
        <p className="text-sm text-muted-foreground">{t('support_external_desc')}</p>
        <Button onClick={openOutside}>{t('open_support')}</Button>
        <p className="max-w-full text-xs break-all text-muted-foreground">{address}</p>
      </div>
    </div>
  );

  if (narrow) {
    return (
      <div
        data-testid="support-panel"
        aria-hidden={!visible}
        className={`fixed inset-0 z-50 flex flex-col bg-background transition-transform duration-300 ${visible ? 'translate-x-0' : 'pointer-events-none translate-x-full'}`}
      >
        {header}
        {body}
      </div>
    );
  }
  return (
    <div
      data-testid="support-panel"
      className="tavrel-slide-from-right absolute inset-[5px] z-40 flex flex-col overflow-hidden rounded-xl border bg-background shadow-2xl"
    >
      {header}
      {body}
    </div>
  );
}
