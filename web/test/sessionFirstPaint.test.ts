import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FRAME_WAIT_MS, reportFirstPaint, resetFirstPaintReport } from '../src/boot/firstPaint';

// The page's report to the shell that its first screen is drawn (the shell then shows the window).
function surroundings(visibilityState: DocumentVisibilityState, report = vi.fn(() => Promise.resolve(null))) {
  const frames: Array<() => void> = [];
  const timers: Array<[() => void, number]> = [];
  return {
    frames,
    timers,
    report,
    value: {
      visibilityState,
      requestFrame: (cb: () => void) => void frames.push(cb),
      later: (cb: () => void, ms: number) => void timers.push([cb, ms]),
      report,
    },
    runFrame() {
      const due = frames.splice(0);
      due.forEach((cb) => cb());
    },
  };
}

describe('first paint report', () => {
  beforeEach(() => resetFirstPaintReport());

  it('on screen: after the second frame, not before', () => {
    const s = surroundings('visible');
    reportFirstPaint(s.value);
    expect(s.report).not.toHaveBeenCalled();
    s.runFrame();
    expect(s.report).not.toHaveBeenCalled();
    s.runFrame();
    expect(s.report).toHaveBeenCalledTimes(1);
    // The frame wait that ends later sends nothing more.
    s.timers.forEach(([cb]) => cb());
    expect(s.report).toHaveBeenCalledTimes(1);
  });

  it('on screen but without frames: after the frame wait', () => {
    const s = surroundings('visible');
    reportFirstPaint(s.value);
    expect(s.timers.map(([, ms]) => ms)).toEqual([FRAME_WAIT_MS]);
    s.timers[0][0]();
    expect(s.report).toHaveBeenCalledTimes(1);
    s.runFrame();
    s.runFrame();
    expect(s.report).toHaveBeenCalledTimes(1);
  });

  it('in a window not shown yet (no frames are drawn): at once', () => {
    const s = surroundings('hidden');
    reportFirstPaint(s.value);
    expect(s.report).toHaveBeenCalledTimes(1);
    expect(s.frames).toHaveLength(0);
  });

  it('once per page load, and a refused report is no error', async () => {
    const refused = vi.fn(() => Promise.reject(new Error('no bridge')));
    const first = surroundings('hidden', refused);
    reportFirstPaint(first.value);
    const second = surroundings('hidden');
    reportFirstPaint(second.value);
    expect(refused).toHaveBeenCalledTimes(1);
    expect(second.report).not.toHaveBeenCalled();
    await Promise.resolve();
  });
});
