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
    reset_traffic_method: null,
    device_limit: null,
    speed_limit: null,
    capacity_limit: null,
    created_at: 0,
    updated_at: 0,
    ...over,
  };
}

export function order(over: Partial<OrderDetail> = {}): OrderDetail {
  return {
    id: null,
    invite_user_id: null,
    user_id: null,
    plan_id: 1,
    coupon_id: null,
    payment_id: null,
    type: 1,
    period: 'month_price',
    trade_no: 'T1',
    callback_no: null,
    total_amount: 1500,
    handling_amount: null,
    discount_amount: null,
    surplus_amount: null,
    refund_amount: null,
    balance_amount: null,
    surplus_order_ids: null,
    status: 0,
    commission_status: 0,
    commission_balance: 0,
    actual_commission_balance: null,
    paid_at: null,
    created_at: 1765000000,
    updated_at: 1765000000,
    plan: plan({ name: 'Standard', month_price: 1500 }),
    try_out_plan_id: null,
    ...over,
  };
}
