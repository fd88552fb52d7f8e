import { useEffect, type ReactNode } from 'react';
import { ToastProvider } from './toast/ToastProvider';
import { useWindowVisibility } from './hooks/useWindowVisibility';
import { startMotionWatch } from './motion';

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
      <div className="relative flex h-full w-full flex-col overflow-hidden bg-background text-foreground">
        {children}
      </div>
    </ToastProvider>
  );
}
