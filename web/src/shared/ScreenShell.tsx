import { useEffect, type ReactNode } from 'react';
import { ToastProvider, useToast } from './toast/ToastProvider';
import { useLanguage } from '../boot/i18n/LanguageProvider';
import { setLinkFailureReporter } from './lib/openLink';
import { mapBackendError } from './toast/mapBackendError';
import { useWindowVisibility } from './hooks/useWindowVisibility';
import { startMotionWatch } from './motion';

/** Shows a link the system refused to open as a toast. */
function LinkFailureToasts() {
  const { addToast } = useToast();
  const { t } = useLanguage();
  useEffect(
    () =>
      setLinkFailureReporter((err) => {
        const why = mapBackendError(err).description;
        addToast(
          why
            ? { type: 'error', title: t('open_link_failed'), description: why }
            : { type: 'error', title: t('open_link_failed') },
        );
      }),
    [addToast, t],
  );
  return null;
}

/** What every screen root wraps itself in: the rounded window frame and the toast stack. */
export function ScreenShell({ children }: { children: ReactNode }) {
  // Every screen follows the window's visibility, so a window hidden to the tray runs no animation.
  useWindowVisibility();
  // Each screen's decorative loops run a few seconds after it appears and after each user action.
  useEffect(startMotionWatch, []);
  useEffect(() => {
    // For the start-up benchmark: when the first screen was on the page.
    if (performance.getEntriesByName('tavrel:screen-mounted').length === 0) performance.mark('tavrel:screen-mounted');
  }, []);
  return (
    <ToastProvider>
      <LinkFailureToasts />
      <div className="relative flex h-full w-full flex-col overflow-hidden bg-background text-foreground">
        {children}
      </div>
    </ToastProvider>
  );
}
