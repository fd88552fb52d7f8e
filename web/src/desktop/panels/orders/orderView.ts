import type { OrderDetail } from '../../../shared/lib/records';
import { priceOf } from '../../../shared/shop/pricing';

/** Status badges of the orders list: label and colour classes. */
export const ORDER_BADGES: Record<number, { label: string; className: string }> = {
  0: { label: '待支付', className: 'bg-yellow-500/15 text-yellow-500' },
  1: { label: '已支付', className: 'bg-green-500/15 text-green-500' },
  2: { label: '已取消', className: 'bg-red-500/15 text-red-500' },
  3: { label: '已完成', className: 'bg-accent/15 text-accent' },
  4: { label: '已兑换', className: 'bg-purple-500/15 text-purple-500' },
};

export const UNKNOWN_BADGE = { label: '未知', className: 'bg-muted text-muted-foreground' };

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
