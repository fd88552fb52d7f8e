import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MOTION_AWAKE_CLASS, MOTION_AWAKE_MS, resetMotion, startMotionWatch, wakeMotion } from '../src/shared/motion';

const awake = () => document.body.classList.contains(MOTION_AWAKE_CLASS);

describe('decorative motion', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    resetMotion();
  });
  afterEach(() => {
    resetMotion();
    vi.useRealTimers();
  });

  it('runs a few seconds after a screen appears, then rests', () => {
    expect(awake()).toBe(false);
    startMotionWatch();
    expect(awake()).toBe(true);
    vi.advanceTimersByTime(MOTION_AWAKE_MS - 1);
    expect(awake()).toBe(true);
    vi.advanceTimersByTime(1);
    expect(awake()).toBe(false);
  });

  it.each([
    ['a click', () => window.dispatchEvent(new Event('pointerdown'))],
    ['a key', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }))],
    ['the wheel', () => window.dispatchEvent(new Event('wheel'))],
    ['a ring appearing', () => wakeMotion()],
  ])('%s wakes it again for the whole period', (_, act) => {
    startMotionWatch();
    vi.advanceTimersByTime(MOTION_AWAKE_MS);
    expect(awake()).toBe(false);
    act();
    expect(awake()).toBe(true);
    vi.advanceTimersByTime(MOTION_AWAKE_MS / 2);
    act();
    vi.advanceTimersByTime(MOTION_AWAKE_MS - 1);
    expect(awake()).toBe(true);
    vi.advanceTimersByTime(1);
    expect(awake()).toBe(false);
  });

  it('a pointer merely moving over the window does not wake it', () => {
    startMotionWatch();
    vi.advanceTimersByTime(MOTION_AWAKE_MS);
    window.dispatchEvent(new Event('pointermove'));
    window.dispatchEvent(new Event('mousemove'));
    expect(awake()).toBe(false);
  });
});
