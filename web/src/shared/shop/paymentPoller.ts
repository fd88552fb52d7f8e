import { useCallback, useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { invoke as ipcInvoke } from '../../ipc';
import type { OrderDetail, User } from '../lib/records';
import { OrderStatus } from '../lib/orderStatus';
import { subscriptionEvents } from '../lib/subscriptionEvents';

// The page-wide watcher that asks the panel whether an order has been paid. One order at a time
// across every screen: starting it for another order replaces the watched one. The callbacks are
// those of the screen that started it, and only while that screen is mounted: a screen that goes
// away is detached, the watch goes on and still refreshes the account and the node list.

export const POLL_INTERVAL_MS = 5_000;
export const POLL_LIMIT_MS = 900_000;

export interface PollerCallbacks {
  onPaymentSuccess?: (order: OrderDetail) => void;
  onUserUpdated?: (user: User) => void;
}

export interface PollerDeps {
  /** The page's own `invoke` (tests give a fake): names, arguments and answers stay checked. */
  invoke: typeof ipcInvoke;
  now(): number;
}

export class PaymentPoller {
  private tradeNo: string | null = null;
  private startedAt = 0;
  private timer: ReturnType<typeof setInterval> | null = null;
  private owner: object | null = null;
  private callbacks: PollerCallbacks = {};
  private generation = 0;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly deps: PollerDeps) {}

  get currentTradeNo(): string | null {
    return this.tradeNo;
  }

  get isPolling(): boolean {
    return this.tradeNo !== null;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  start(tradeNo: string, owner: object | null = null, callbacks: PollerCallbacks = {}): void {
    if (tradeNo === this.tradeNo) return;
    this.clearTimer();
    this.generation += 1;
    this.tradeNo = tradeNo;
    this.startedAt = this.deps.now();
    this.owner = owner;
    this.callbacks = callbacks;
    this.notify();
    void this.check();
    this.timer = setInterval(() => {
      if (this.deps.now() - this.startedAt > POLL_LIMIT_MS) {
        this.stop();
        return;
      }
      void this.check();
    }, POLL_INTERVAL_MS);
  }

  stop(): void {
    const was = this.tradeNo !== null;
    this.clearTimer();
    this.generation += 1;
    this.tradeNo = null;
    this.startedAt = 0;
    this.owner = null;
    this.callbacks = {};
    if (was) this.notify();
  }

  /** The screen `owner` is going away: the watch continues without calling it again. */
  detach(owner: object): void {
    if (this.owner === owner) {
      this.owner = null;
      this.callbacks = {};
    }
  }

  private clearTimer(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  private notify(): void {
    for (const l of [...this.listeners]) l();
  }

  private async check(): Promise<void> {
    const tradeNo = this.tradeNo;
    const generation = this.generation;
    if (tradeNo === null) return;
    let order: OrderDetail;
    try {
      order = await this.deps.invoke('get_order_detail', { tradeNo });
    } catch {
      return; // asked again on the next tick
    }
    // An answer for a watch that was stopped or replaced meanwhile is stale.
    if (generation !== this.generation || !order || typeof order !== 'object') return;
    if (order.status === OrderStatus.Paid || order.status === OrderStatus.Completed) {
      const callbacks = this.callbacks;
      this.stop();
      // The screen reloads its lists on the news: the stale cached order list goes first.
      await this.deps.invoke('invalidate_cache', { key: 'orders' }).catch(() => {});
      try {
        callbacks.onPaymentSuccess?.(order);
      } catch (err) {
        console.error('[payment] success handler threw', err);
      }
      await refreshAfterPayment(this.deps, callbacks);
    } else if (order.status === OrderStatus.Cancelled) {
      this.stop();
    }
  }
}

// Callback records of screens that have unmounted: they call nothing any more, even when a payment
// seen just before the unmount is still being followed up.
const gone = new WeakSet<PollerCallbacks>();

/** The account and the node list change once an order is paid: fetch both again. */
export async function refreshAfterPayment(
  deps: Pick<PollerDeps, 'invoke'>,
  callbacks: PollerCallbacks = {},
): Promise<void> {
  // Both are cached by the native half and both changed with the payment.
  await Promise.all(
    (['orders', 'user_info'] as const).map((key) => deps.invoke('invalidate_cache', { key }).catch(() => {})),
  );
  try {
    const user = await deps.invoke('get_user_info');
    callbacks.onUserUpdated?.(user);
  } catch {
    /* the next account refresh brings it */
  }
  try {
    await deps.invoke('fetch_and_save_subscription');
    subscriptionEvents.emit();
  } catch {
    /* the node list keeps what it has */
  }
}

export const paymentPoller = new PaymentPoller({
  invoke: ipcInvoke,
  now: () => Date.now(),
});

export interface UsePaymentPolling {
  startPolling(tradeNo: string): void;
  stopPolling(): void;
  isPolling: boolean;
  currentTradeNo: string | null;
}

/** A screen's handle on the page-wide payment watcher. */
export function usePaymentPolling(
  options: PollerCallbacks = {},
  poller: PaymentPoller = paymentPoller,
): UsePaymentPolling {
  const latest = useRef(options);
  latest.current = options;
  const owner = useRef({}).current;
  // One stable record whose functions call the screen's latest handlers while it is mounted.
  const callbacks = useMemo<PollerCallbacks>(
    () => ({
      onPaymentSuccess: (order) => {
        if (!gone.has(callbacks)) latest.current.onPaymentSuccess?.(order);
      },
      onUserUpdated: (user) => {
        if (!gone.has(callbacks)) latest.current.onUserUpdated?.(user);
      },
    }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  useEffect(() => {
    gone.delete(callbacks);
    return () => {
      gone.add(callbacks);
      poller.detach(owner);
    };
  }, [poller, owner, callbacks]);

  const startPolling = useCallback(
    (tradeNo: string) => poller.start(tradeNo, owner, callbacks),
    [poller, owner, callbacks],
  );
  const stopPolling = useCallback(() => poller.stop(), [poller]);
  const isPolling = useSyncExternalStore(poller.subscribe, () => poller.isPolling);
  const currentTradeNo = useSyncExternalStore(poller.subscribe, () => poller.currentTradeNo);
  return { startPolling, stopPolling, isPolling, currentTradeNo };
}
