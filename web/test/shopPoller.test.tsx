import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderHook } from '@testing-library/react';
import { PaymentPoller, POLL_INTERVAL_MS, usePaymentPolling, type PollerDeps } from '../src/shared/shop/paymentPoller';
import { subscriptionEvents } from '../src/shared/lib/subscriptionEvents';
import { order } from './shopFixtures';

// A poller over a scripted panel: each get_order_detail answers the next status of the script
// (the last one repeats); any other command answers at once.
function scripted(statuses: Array<number | 'reject'>) {
  const calls: string[] = [];
  let i = 0;
  const poller = new PaymentPoller({
    now: () => Date.now(),
    // A fake of the page's invoke: answers are untyped here, as the native half's are on the wire.
    invoke: (async (cmd: string) => {
      calls.push(cmd);
      if (cmd === 'get_order_detail') {
        const s = statuses[Math.min(i++, statuses.length - 1)];
        if (s === 'reject') throw 'boom';
        return order({ status: s });
      }
      return { email: 'a@b' };
    }) as PollerDeps['invoke'],
  });
  return { poller, calls, checks: () => calls.filter((c) => c === 'get_order_detail').length };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

describe('payment poller', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('checks at once and every 5 s; a second start for the same order keeps one timer', async () => {
    const { poller, checks } = scripted([0]);
    poller.start('T1');
    poller.start('T1');
    await flush();
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(checks()).toBe(4);
    poller.stop();
  });

  it('the tick at 900 s still checks, the one at 905 s stops', async () => {
    const { poller, checks } = scripted([0]);
    poller.start('T1');
    await vi.advanceTimersByTimeAsync(900_000);
    expect(checks()).toBe(1 + 180);
    expect(poller.isPolling).toBe(true);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(checks()).toBe(181);
    expect(poller.isPolling).toBe(false);
  });

  it.each([
    ['paid', 1, true],
    ['completed', 3, true],
  ])('an order seen %s stops, reports it and refreshes the account and the node list', async (_n, status, paid) => {
    const { poller, calls } = scripted([0, status]);
    const onPaymentSuccess = vi.fn();
    const onUserUpdated = vi.fn();
    const nodes = vi.fn();
    const off = subscriptionEvents.subscribe(nodes);
    poller.start('T1', {}, { onPaymentSuccess, onUserUpdated });
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(poller.isPolling).toBe(false);
    expect(onPaymentSuccess).toHaveBeenCalledTimes(paid ? 1 : 0);
    expect(onPaymentSuccess.mock.calls[0][0].status).toBe(status);
    expect(onUserUpdated).toHaveBeenCalledWith({ email: 'a@b' });
    // The cached order list and account record go before anything reads them again.
    expect(calls).toEqual([
      'get_order_detail',
      'get_order_detail',
      'invalidate_cache',
      'invalidate_cache',
      'invalidate_cache',
      'get_user_info',
      'fetch_and_save_subscription',
    ]);
    expect(nodes).toHaveBeenCalledTimes(1);
    off();
  });

  it.each([
    ['a cancelled order stops without a report', [2], false],
    ['a pending order keeps polling', [0], true],
    ['a failed check keeps polling', ['reject' as const], true],
  ])('%s', async (_n, script, still) => {
    const { poller, checks } = scripted(script);
    const onPaymentSuccess = vi.fn();
    poller.start('T1', {}, { onPaymentSuccess });
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(poller.isPolling).toBe(still);
    expect(checks()).toBe(still ? 2 : 1);
    expect(onPaymentSuccess).not.toHaveBeenCalled();
    poller.stop();
  });

  it('an answer that arrives after the watch was stopped is ignored', async () => {
    let answer: (v: unknown) => void = () => {};
    const poller = new PaymentPoller({
      now: () => Date.now(),
      invoke: (() => new Promise<unknown>((resolve) => (answer = resolve))) as PollerDeps['invoke'],
    });
    const onPaymentSuccess = vi.fn();
    poller.start('T1', {}, { onPaymentSuccess });
    poller.stop();
    answer(order({ status: 1 }));
    await flush();
    expect(onPaymentSuccess).not.toHaveBeenCalled();
  });

  it('never calls back into a screen that has unmounted, but still finishes the watch', async () => {
    const { poller, calls } = scripted([0, 1]);
    const onPaymentSuccess = vi.fn();
    const onUserUpdated = vi.fn();
    const { result, unmount } = renderHook(() => usePaymentPolling({ onPaymentSuccess, onUserUpdated }, poller));
    result.current.startPolling('T1');
    await flush();
    unmount();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(poller.isPolling).toBe(false);
    expect(onPaymentSuccess).not.toHaveBeenCalled();
    expect(onUserUpdated).not.toHaveBeenCalled();
    expect(calls).toContain('fetch_and_save_subscription');
  });

  it('starting for another order replaces the watched one and its callbacks', async () => {
    const { poller } = scripted([0, 0, 1]);
    const first = vi.fn();
    const second = vi.fn();
    poller.start('T1', {}, { onPaymentSuccess: first });
    await flush();
    poller.start('T2', {}, { onPaymentSuccess: second });
    expect(poller.currentTradeNo).toBe('T2');
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });
});
