import type { OrderDetail, Plan } from '../src/shared/lib/records';

// Records as the native half answers them, for the shop and account screen tests.

export function plan(over: Partial<Plan> = {}): Plan {
  return {
    id: 1,
    group_id: 1,
    transfer_enable: 100,
    name: 'Plan',
    show: true,
    sort: 1,
    renew: true,
    content: null,
    month_price: null,
    quarter_price: null,
    half_year_price: null,
    year_price: null,
    two_year_price: null,
    three_year_price: null,
    onetime_price: null,
    reset_price: null,
    created_at: 0,
    updated_at: 0,
    ...over,
  };
}

export function order(over: Partial<OrderDetail> = {}): OrderDetail {
  return {
    trade_no: 'T1',
    plan_id: 1,
    plan: plan({ name: 'Standard', month_price: 1500 }),
    period: 'month_price',
    status: 0,
    total_amount: 1500,
    discount_amount: null,
    balance_amount: null,
    created_at: 1765000000,
    paid_at: null,
    ...over,
  };
}
