import { describe, expect, it, vi } from 'vitest';
import { IMMEDIATE_MESSAGE, buildImmediateScript } from '../src/boot/immediate';

type ImmediateWindow = Window & {
  setImmediate: (fn: (...args: unknown[]) => void, ...args: unknown[]) => number;
  clearImmediate: (id: number) => void;
};

/** A fresh page with the head script run in it, as the entry document runs it. */
function page(prepare?: (w: Window) => void): ImmediateWindow {
  const frame = document.createElement('iframe');
  document.body.appendChild(frame);
  const w = frame.contentWindow as Window & { eval(source: string): unknown };
  prepare?.(w);
  w.eval(buildImmediateScript());
  return w as unknown as ImmediateWindow;
}

/**
 * Until the expectation holds. A fixed wait raced the page's messages on a busy machine: a task
 * queued while a batch ran could come after it. A task that must not run shows in the same list
 * first, so the expectation never holds and the wait fails.
 */
const eventually = (check: () => void) => vi.waitFor(check, { timeout: 5000, interval: 5 });

describe('the page setImmediate', () => {
  it('runs tasks after the current script, in order and with their arguments, skipping cleared ones', async () => {
    const w = page();
    const seen: unknown[] = [];
    w.setImmediate((a: unknown, b: unknown) => seen.push(['first', a, b]), 1, 'two');
    const cleared = w.setImmediate(() => seen.push('cleared'));
    w.setImmediate(() => {
      seen.push('third');
      // Queued while the batch runs: the next turn, not this one.
      w.setImmediate(() => seen.push('later'));
    });
    w.clearImmediate(cleared);
    seen.push('sync');
    await eventually(() => expect(seen).toEqual(['sync', ['first', 1, 'two'], 'third', 'later']));
  });

  it('keeps its own messages from the page and lets the page have the others', async () => {
    const w = page();
    const heard: unknown[] = [];
    w.addEventListener('message', (e) => heard.push(e.data));
    w.setImmediate(() => undefined);
    w.postMessage('from the page', '*');
    await eventually(() => expect(heard).toEqual(['from the page']));
    expect(heard).not.toContain(IMMEDIATE_MESSAGE);
  });

  it('a throwing task does not stop the others and its error is still reported', async () => {
    const w = page();
    const errors = vi.fn();
    w.addEventListener('error', (e) => {
      errors((e as ErrorEvent).message);
      e.preventDefault();
    });
    const ran: string[] = [];
    w.setImmediate(() => {
      throw new Error('boom');
    });
    w.setImmediate(() => ran.push('after'));
    await eventually(() => expect(ran).toEqual(['after']));
    // The error still reaches the page's error handling, as a throwing timer's would.
    await eventually(() => expect(errors).toHaveBeenCalledWith(expect.stringContaining('boom')));
  });

  it('leaves a browser that has its own setImmediate alone', () => {
    const own = () => 7;
    const w = page((fresh) => {
      (fresh as unknown as { setImmediate: unknown }).setImmediate = own;
    });
    expect(w.setImmediate).toBe(own);
  });
});
