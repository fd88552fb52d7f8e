import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook, waitFor } from '@testing-library/react';
import { installMockIpc, type CommandHandler } from './mockIpc';
import { useShop, type UseShopOptions } from '../src/shared/shop/useShop';
import { paymentPoller } from '../src/shared/shop/paymentPoller';
import { PLAN_CACHE_KEY } from '../src/shared/shop/planCache';
import { order, plan } from './shopFixtures';

// Whole screens render here; under a full parallel run they take longer than the default allows.
vi.setConfig({ testTimeout: 20_000 });

const PLANS = [
  plan({ id: 1, name: 'Monthly', month_price: 3000, year_price: 30000 }),
  plan({ id: 2, name: 'Yearly only', year_price: 9000 }),
  plan({ id: 3, name: 'Pack', onetime_price: 2000 }),
  plan({ id: 4, name: 'Hidden', month_price: 1, show: false }),
];
const METHODS = [
  { id: 7, name: 'Pay', payment: 'EPay', icon: null, handling_fee_percent: null, handling_fee_fixed: null },
];

function setup(commands: Record<string, CommandHandler> = {}, options: Partial<UseShopOptions> = {}) {
  const ipc = installMockIpc({
    fetch_plans: () => PLANS,
    fetch_orders: () => [],
    invalidate_cache: () => null,
    save_order: () => 'T1',
    get_order_detail: () => order(),
    get_payment_methods: () => METHODS,
    get_user_info: () => ({ email: 'a@b' }),
    fetch_and_save_subscription: () => ({}),
    ...commands,
  });
  const toast = { success: vi.fn(), error: vi.fn() };
  const hook = renderHook(() => useShop({ toast, ...options }));
  const cmds = () => ipc.calls.map((c) => c.cmd);
  return { ipc, toast, hook, cmds };
}

async function loaded(hook: ReturnType<typeof setup>['hook']) {
  await waitFor(() => expect(hook.result.current.loading).toBe(false));
}

afterEach(() => paymentPoller.stop());

describe('shop state', () => {
  it('loads the shown plans, counts them by type and lists the pending orders', async () => {
    const { hook } = setup({
      fetch_orders: () => [order({ trade_no: 'A', status: 0 }), order({ trade_no: 'B', status: 3 })],
    });
    await loaded(hook);
    const s = hook.result.current;
    expect(s.plans.map((p) => p.id)).toEqual([1, 2, 3]);
    expect(s.planCounts).toEqual({ periodic: 2, onetime: 1 });
    expect(s.filteredPlans.map((p) => p.id)).toEqual([1, 2]);
    await waitFor(() => expect(hook.result.current.pendingOrders.map((o) => o.trade_no)).toEqual(['A']));
  });

  it('selecting a plan without the chosen period moves to its first period and to the detail step', async () => {
    const { hook } = setup();
    await loaded(hook);
    act(() => hook.result.current.handleSelectPlan(PLANS[1]));
    expect(hook.result.current.selectedPeriod).toBe('year_price');
    expect(hook.result.current.paymentStep).toBe('detail');
    act(() => hook.result.current.handleSelectPlan(PLANS[0], true));
    expect(hook.result.current.selectedPeriod).toBe('year_price');
  });

  it.each([
    [
      'an order with an amount goes to the payment step',
      1500,
      'payment',
      ['save_order', 'invalidate_cache', 'invalidate_cache', 'get_order_detail', 'get_payment_methods'],
    ],
    [
      'an order of amount 0 goes through checkout, then to success',
      0,
      'success',
      [
        'save_order',
        'invalidate_cache',
        'invalidate_cache',
        'get_order_detail',
        'checkout_order',
        'invalidate_cache',
        'fetch_orders',
        'invalidate_cache',
        'invalidate_cache',
        'get_user_info',
        'fetch_and_save_subscription',
      ],
    ],
  ])('%s', async (_n, amount, step, sequence) => {
    const { hook, ipc, cmds } = setup({
      get_order_detail: () => order({ total_amount: amount }),
      checkout_order: () => ({ payment_type: null, data: true }),
    });
    await loaded(hook);
    act(() => hook.result.current.handleSelectPlan(PLANS[0]));
    ipc.calls.length = 0;
    await act(() => hook.result.current.handleCreateOrder());
    await waitFor(() => expect(hook.result.current.paymentStep).toBe(step));
    await waitFor(() => expect(cmds()).toEqual(sequence));
    expect(ipc.calls[0].args).toEqual({ planId: 1, period: 'month_price', couponCode: null });
  });

  it('a refused order shows its toast and resets the flow', async () => {
    const { hook, toast } = setup({
      save_order: () => {
        throw '您有未付款或开通中的订单，请稍后再试或将其取消';
      },
    });
    await loaded(hook);
    act(() => hook.result.current.handleSelectPlan(PLANS[0]));
    await act(() => hook.result.current.handleCreateOrder());
    expect(toast.error).toHaveBeenCalledWith('创建订单失败', '您有未付款或开通中的订单，请稍后再试或将其取消');
    expect(hook.result.current.paymentStep).toBe('select');
    expect(hook.result.current.selectedPlan).toBeNull();
  });

  async function toCheckout(commands: Record<string, CommandHandler>, options: Partial<UseShopOptions> = {}) {
    const ctx = setup(commands, options);
    await loaded(ctx.hook);
    act(() => ctx.hook.result.current.handleSelectPlan(PLANS[0]));
    await act(() => ctx.hook.result.current.handleCreateOrder());
    act(() => ctx.hook.result.current.setSelectedPayment(7));
    ctx.ipc.calls.length = 0;
    await act(() => ctx.hook.result.current.handleCheckout());
    return ctx;
  }

  const redirect = (data: string) => () => ({ payment_type: 'redirect', data });
  it.each([
    [
      'a web address opens in the in-app browser and is watched',
      { checkout_order: redirect('https://pay.example/1'), open_browser: (): unknown => 'isolated_browser_0' },
      {},
      'checkout',
      ['open_browser'],
      true,
    ],
    [
      'a refused in-app browser falls back to the system browser',
      {
        checkout_order: redirect('http://127.0.0.1/pay/1'),
        open_browser: () => {
          throw 'Browser is already opening';
        },
        open_external_url: (): unknown => null,
      },
      {},
      'checkout',
      ['open_browser', 'open_external_url'],
      true,
    ],
    [
      'a phone opens the system browser',
      { checkout_order: redirect('https://pay.example/1'), open_external_url: (): unknown => null },
      { isMobile: true },
      'checkout',
      ['open_external_url'],
      true,
    ],
    [
      'an address of another scheme opens nothing and fails',
      { checkout_order: redirect('alipays://platformapi/startapp') },
      {},
      'payment',
      [],
      false,
    ],
    [
      'a script address opens nothing and fails',
      { checkout_order: redirect('javascript:alert(1)') },
      {},
      'payment',
      [],
      false,
    ],
    [
      'a QR answer is watched',
      { checkout_order: () => ({ payment_type: 'qrcode', data: 'weixin://wxpay/x' }) },
      {},
      'checkout',
      [],
      true,
    ],
    [
      'a QR payment address is not opened on a phone',
      { checkout_order: () => ({ payment_type: 'qrcode', data: 'weixin://wxpay/x' }) },
      { isMobile: true },
      'checkout',
      [],
      true,
    ],
    [
      'an answer with nothing to pay is a success',
      { checkout_order: () => ({ payment_type: null, data: true }) },
      {},
      'success',
      [],
      false,
    ],
  ] as const)('%s', async (_n, commands, options, step, opened, watched) => {
    const { hook, ipc, toast } = await toCheckout(commands as Record<string, CommandHandler>, options);
    expect(hook.result.current.paymentStep).toBe(step);
    expect(ipc.calls.map((c) => c.cmd).filter((c) => c.startsWith('open_'))).toEqual(opened);
    expect(paymentPoller.currentTradeNo).toBe(watched ? 'T1' : null);
    if (step === 'payment') expect(toast.error).toHaveBeenCalledWith('结算失败', expect.any(String));
    else expect(toast.error).not.toHaveBeenCalled();
  });

  it('a payment seen by the poller shows the success toast and step', async () => {
    // The order is created pending; the poller's first check, at once, finds it done.
    let details = 0;
    const { hook, toast } = await toCheckout({
      checkout_order: redirect('https://pay.example/1'),
      open_browser: () => 'isolated_browser_0',
      get_order_detail: () => order({ status: details++ === 0 ? 0 : 3 }),
    });
    await waitFor(() => expect(hook.result.current.paymentStep).toBe('success'));
    expect(toast.success).toHaveBeenCalledWith('支付成功', '订单 T1 已支付');
  });

  it.each([
    [
      'a percentage coupon',
      { valid: true, name: 'WELCOME', type: 2, value: 20 },
      'success',
      ['优惠码有效', 'WELCOME - 折扣 20%'],
    ],
    [
      'an amount coupon reads as an amount',
      { valid: true, name: '立减 5 元', type: 1, value: 500 },
      'success',
      ['优惠码有效', '立减 5 元 - 折扣 ¥5.00'],
    ],
    ['a refused coupon', { valid: false, error: '优惠券已过期' }, 'error', ['优惠码无效', '优惠券已过期']],
    ['a refused coupon without a reason', { valid: false }, 'error', ['优惠码无效', '请检查优惠码是否正确']],
  ] as const)('%s', async (_n, answer, kind, toastArgs) => {
    const { hook, toast, ipc } = setup({ check_coupon: () => answer });
    await loaded(hook);
    act(() => hook.result.current.handleSelectPlan(PLANS[0]));
    act(() => hook.result.current.changeCouponCode('  CODE '));
    await act(() => hook.result.current.handleCheckCoupon());
    expect(ipc.calls.find((c) => c.cmd === 'check_coupon')?.args).toEqual({ planId: 1, code: 'CODE' });
    expect(toast[kind]).toHaveBeenCalledWith(...toastArgs);
    expect(hook.result.current.couponResult).toEqual(answer);
  });

  it('typing keeps the text and drops the answer; changing the period clears both', async () => {
    const { hook } = setup({ check_coupon: () => ({ valid: false, error: 'no' }) });
    await loaded(hook);
    act(() => hook.result.current.handleSelectPlan(PLANS[0]));
    act(() => hook.result.current.changeCouponCode('BAD'));
    await act(() => hook.result.current.handleCheckCoupon());
    expect(hook.result.current.couponResult).not.toBeNull();
    act(() => hook.result.current.changeCouponCode('BADX'));
    expect(hook.result.current.couponCode).toBe('BADX');
    expect(hook.result.current.couponResult).toBeNull();
    act(() => hook.result.current.setSelectedPeriod('year_price'));
    expect(hook.result.current.couponCode).toBe('');
  });

  it('an accepted coupon goes with the order', async () => {
    const { hook, ipc } = setup({ check_coupon: () => ({ valid: true, name: 'x', type: 2, value: 10 }) });
    await loaded(hook);
    act(() => hook.result.current.handleSelectPlan(PLANS[0]));
    act(() => hook.result.current.changeCouponCode(' GOOD '));
    await act(() => hook.result.current.handleCheckCoupon());
    await act(() => hook.result.current.handleCreateOrder());
    expect(ipc.calls.find((c) => c.cmd === 'save_order')?.args).toEqual({
      planId: 1,
      period: 'month_price',
      couponCode: 'GOOD',
    });
  });

  it.each([
    ['balance', { success: true, type: 1, value: 1000 }, '成功充值 ¥10.00'],
    ['days', { success: true, type: 2, value: 7 }, '成功延长 7 天'],
    ['traffic', { success: true, type: 3, value: 50 }, '成功增加 50 GB 流量'],
    ['anything else', { success: true, type: 5, value: 1 }, '兑换成功'],
  ])('a gift card of %s', async (_n, answer, description) => {
    const { hook, toast, ipc } = setup({ redeem_gift_card: () => answer });
    await loaded(hook);
    act(() => {
      hook.result.current.setShowGiftCard(true);
      hook.result.current.setGiftCardCode(' GIFT-1 ');
    });
    await act(() => hook.result.current.handleRedeemGiftCard());
    expect(ipc.calls.find((c) => c.cmd === 'redeem_gift_card')?.args).toEqual({ code: 'GIFT-1' });
    expect(toast.success).toHaveBeenCalledWith('礼品卡兑换成功', description);
    expect(hook.result.current.showGiftCard).toBe(false);
    expect(hook.result.current.giftCardCode).toBe('');
  });

  it('uses a session copy of the plans 299,999 ms old but not one 300,000 ms old', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      vi.setSystemTime(1_000_000_000);
      sessionStorage.setItem(PLAN_CACHE_KEY, JSON.stringify({ data: [PLANS[2]], timestamp: 1_000_000_000 - 299_999 }));
      const fresh = setup({}, { useCache: true });
      await loaded(fresh.hook);
      expect(fresh.hook.result.current.plans.map((p) => p.id)).toEqual([3]);
      expect(fresh.cmds()).not.toContain('fetch_plans');
      fresh.hook.unmount();

      sessionStorage.setItem(PLAN_CACHE_KEY, JSON.stringify({ data: [PLANS[2]], timestamp: 1_000_000_000 - 300_000 }));
      const stale = setup({}, { useCache: true });
      await waitFor(() => expect(stale.hook.result.current.plans.map((p) => p.id)).toEqual([1, 2, 3]));
      expect(JSON.parse(sessionStorage.getItem(PLAN_CACHE_KEY)!).timestamp).toBe(1_000_000_000);
    } finally {
      vi.useRealTimers();
    }
  });

  it('takes fresh plans from a background refresh and ignores other keys', async () => {
    const { hook, ipc } = setup();
    await loaded(hook);
    act(() => ipc.emit('cache_updated', { key: 'orders', data: [] }));
    expect(hook.result.current.plans).toHaveLength(3);
    act(() => ipc.emit('cache_updated', { key: 'plans', data: [PLANS[2], PLANS[3]] }));
    expect(hook.result.current.plans.map((p) => p.id)).toEqual([3]);
  });

  it('a forced reload drops the cached plans first', async () => {
    const { hook, cmds, ipc } = setup();
    await loaded(hook);
    ipc.calls.length = 0;
    await act(() => hook.result.current.loadPlans(true));
    expect(cmds()).toEqual(['invalidate_cache', 'fetch_plans']);
  });

  it('with a text lookup the messages follow the language', async () => {
    const t = (key: string) => `<${key}>`;
    const { hook, toast } = setup({ check_coupon: () => ({ valid: false }) }, { t });
    await loaded(hook);
    act(() => hook.result.current.handleSelectPlan(PLANS[0]));
    act(() => hook.result.current.changeCouponCode('X'));
    await act(() => hook.result.current.handleCheckCoupon());
    expect(toast.error).toHaveBeenCalledWith('<coupon_invalid>', undefined);
  });
});
