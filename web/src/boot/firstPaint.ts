import { useEffect } from 'react';
import { invoke } from '../ipc';

// The desktop shell holds the window's first show back until the page says its first screen is
// drawn, so the window never opens on an empty view or in the wrong colours. The shell shows the
// window anyway after a short wait, so a report that goes missing costs only that wait.

let reported = false;

/** The colour the screen is drawn on ("rgb(...)"): the window shows it until the view has drawn. */
function pageBackground(): string {
  try {
    return window.getComputedStyle(document.body).backgroundColor;
  } catch {
    return '';
  }
}

// Frames that do not come (a view the engine throttles) hold the report back no longer than this.
export const FRAME_WAIT_MS = 250;

interface PaintSurroundings {
  visibilityState: DocumentVisibilityState;
  requestFrame(callback: () => void): void;
  later(callback: () => void, ms: number): void;
  report(): Promise<unknown>;
}

const browserSurroundings = (): PaintSurroundings => ({
  visibilityState: document.visibilityState,
  requestFrame: (callback) => window.requestAnimationFrame(() => callback()),
  later: (callback, ms) => void window.setTimeout(callback, ms),
  report: () => invoke('plugin:window|painted', { background: pageBackground() }),
});

/**
 * Reports the first screen once per page load. In a view on screen that is after the next two
 * frames (the first holds the committed screen), or after FRAME_WAIT_MS when frames do not come. A view whose window is not shown yet draws no
 * frames at all, so there the committed screen is reported at once: its first frame, drawn when
 * the window maps, already is that screen.
 */
export function reportFirstPaint(surroundings: PaintSurroundings = browserSurroundings()): void {
  if (reported) return;
  reported = true;
  let sent = false;
  const send = () => {
    if (sent) return;
    sent = true;
    void surroundings.report().catch(() => {});
  };
  if (surroundings.visibilityState === 'hidden') {
    send();
    return;
  }
  surroundings.requestFrame(() => surroundings.requestFrame(send));
  surroundings.later(send, FRAME_WAIT_MS);
}

/** For tests: the next report is sent again. */
export function resetFirstPaintReport(): void {
  reported = false;
}

/** Mounted once beside the screen: reports after the first commit. */
export function FirstPaintReporter(): null {
  useEffect(() => reportFirstPaint(), []);
  return null;
}
