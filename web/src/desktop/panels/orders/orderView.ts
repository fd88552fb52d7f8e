import type { OrderDetail } from '../../../shared/lib/records';
import { priceOf } from '../../../shared/shop/pricing';
import type { TextKey } from '../../../boot/i18n/texts';

/** Status badges of the orders list: label and colour classes. */
export const ORDER_BADGES: Record<number, { label: TextKey; className: string }> = {
  0: { label: 'status_pending', className: 'bg-yellow-500/15 text-yellow-500' },
  1: { label: 'status_paid', className: 'bg-green-500/15 text-green-500' },
  2: { label: 'status_cancelled', className: 'bg-red-500/15 text-red-500' },
  3: { label: 'status_completed', className: 'bg-accent/15 text-accent' },
  4: { label: 'status_redeemed', className: 'bg-purple-500/15 text-purple-500' },
};

export const UNKNOWN_BADGE: { label: TextKey; className: string } = {
  label: 'unknown',
  className: 'bg-muted text-muted-foreground',
};

export function orderBadge(status: number) {
  return Object.prototype.hasOwnProperty.call(ORDER_BADGES, status) ? ORDER_BADGES[status] : UNKNOWN_BADGE;
}

/** What a settled order cost: the plan's price for its period, else what was paid in every way. */
export function settledAmount(order: OrderDetail): number {
  const planPrice = order.plan ? priceOf(order.plan, order.period) : null;
  if (planPrice !== null) return planPrice;
  return (order.total_amount ?? 0) + (order.balance_amount ?? 0) + (order.discount_amount ?? 0);
}

/** An order paid entirely from the account balance. */
export function paidFromBalance(order: OrderDetail): boolean {
  return order.total_amount === 0 && (order.balance_amount ?? 0) > 0;
}
