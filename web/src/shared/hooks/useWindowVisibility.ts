import { useSyncExternalStore } from 'react';
import { listen } from '../../ipc';
import { wakeMotion } from '../motion';

// One visibility flag for the whole page. The native side reports hide/show of the main window
// with "window-visibility"; the document going hidden also counts, but only the event can make
// the flag true again (a document can turn visible while the window is still in the tray).

export const WINDOW_HIDDEN_CLASS = 'window-hidden';

let visible = true;
let started = false;
const subscribers = new Set<() => void>();

function setVisible(next: boolean): void {
  if (next === visible) return;
  visible = next;
  document.body.classList.toggle(WINDOW_HIDDEN_CLASS, !visible);
  // Coming back from the tray counts as the screen appearing again.
  if (visible) wakeMotion();
  for (const notify of [...subscribers]) notify();
}

function start(): void {
  if (started) return;
  started = true;
  listen<{ visible?: unknown }>('window-visibility', (e) => {
    const v = e.payload?.visible;
    if (typeof v === 'boolean') setVisible(v);
  }).catch(() => {
    /* without the event the document's own visibility still pauses the page */
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') setVisible(false);
  });
}

function subscribe(notify: () => void): () => void {
  start();
  subscribers.add(notify);
  return () => subscribers.delete(notify);
}

export function getWindowVisible(): boolean {
  return visible;
}

export function useWindowVisibility(): { isVisible: boolean } {
  const isVisible = useSyncExternalStore(subscribe, getWindowVisible, () => true);
  return { isVisible };
}
