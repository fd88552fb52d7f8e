import { languageNow, textNow } from '../../boot/i18n/LanguageProvider';
import { countText, fill } from '../../boot/i18n/words';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { TextKey } from '../../boot/i18n/texts';
import { invoke } from '../../ipc';
import { useEvent } from '../hooks/useEvent';
import { formatPrice } from '../lib/format';
import { OrderStatus } from '../lib/orderStatus';
import type { CacheUpdated, CheckoutResult, CouponCheck, OrderDetail, PaymentMethod, Plan, User } from '../lib/records';
import { mapBackendError } from '../toast/mapBackendError';
import { isWebAddress } from './checkout';
import { dropCached } from './freshness';
import { isShownPlan, readPlanCache, writePlanCache } from './planCache';
import { refreshAfterPayment, usePaymentPolling } from './paymentPoller';
import {
  availablePeriods,
  couponValueText,
  isOnetimePlan,
  isPeriodicPlan,
  plansOfType,
  type PlanType,
  type ShopPeriod,
} from './pricing';

// Everything the shop screens draw: the plans, the choice of plan, period and coupon, the order,
// the payment method, checkout and the wait for the payment. The screens call no shop command
// themselves; they draw this state and call these operations.

export type PaymentStep = 'select' | 'detail' | 'payment' | 'checkout' | 'success';

export interface ShopToast {
  success(title: string, description?: string): unknown;
  error(title: string, description?: string): unknown;
}

export interface UseShopOptions {
  toast: ShopToast;
  /** Text lookup; without it every message has its fixed Chinese text. */
  t?: (key: TextKey) => string;
  /** Keep a short-lived copy of the plans in session storage. */
  useCache?: boolean;
  onPaymentSuccess?: (order: OrderDetail) => void;
  /** Told about the account record fetched again after a payment. */
  onUserUpdated?: (user: User) => void;
  /** Payment pages open in the system browser instead of the in-app one. */
  isMobile?: boolean;
}

/** A redirect address that is not a web address never reaches a browser. */
export const invalidPaymentAddress = (): string => textNow('invalid_payment_address');

export function useShop({
  toast,
  t,
  useCache = false,
  onPaymentSuccess,
  onUserUpdated,
  isMobile = false,
}: UseShopOptions) {
  // The compact shop hands in its translator and speaks the table's texts; the desktop shop keeps
  // its own wording (`own`), in the language on screen.
  const text = useCallback((key: TextKey, own?: TextKey) => (t ? t(key) : textNow(own ?? key)), [t]);

  const [plans, setPlans] = useState<Plan[]>([]);
  const [loading, setLoading] = useState(true);
  const [selectedPlan, setSelectedPlan] = useState<Plan | null>(null);
  const [selectedPeriod, setSelectedPeriod] = useState<ShopPeriod>('month_price');
  const [planType, setPlanType] = useState<PlanType>('periodic');
  const [creating, setCreating] = useState(false);
  const [paymentStep, setPaymentStep] = useState<PaymentStep>('select');
  const [currentOrder, setCurrentOrder] = useState<OrderDetail | null>(null);
  const [paymentMethods, setPaymentMethods] = useState<PaymentMethod[]>([]);
  const [selectedPayment, setSelectedPayment] = useState<number | null>(null);
  const [checkoutData, setCheckoutData] = useState<CheckoutResult | null>(null);
  const [paymentLoading, setPaymentLoading] = useState(false);
  const [pendingOrders, setPendingOrders] = useState<OrderDetail[]>([]);
  const [couponCode, setCouponCode] = useState('');
  const [couponLoading, setCouponLoading] = useState(false);
  const [couponResult, setCouponResult] = useState<CouponCheck | null>(null);
  const [showGiftCard, setShowGiftCard] = useState(false);
  const [giftCardCode, setGiftCardCode] = useState('');
  const [giftCardLoading, setGiftCardLoading] = useState(false);

  // Handlers read the latest options without being rebuilt on every render.
  const opts = useRef({ toast, onPaymentSuccess, onUserUpdated });
  opts.current = { toast, onPaymentSuccess, onUserUpdated };

  const loadPlans = useCallback(
    async (force = false) => {
      if (useCache && !force) {
        const cached = readPlanCache();
        if (cached) {
          setPlans(cached);
          setLoading(false);
          return;
        }
      }
      setLoading(true);
      try {
        if (force) await invoke('invalidate_cache', { key: 'plans' }).catch(() => {});
        const list = await invoke('fetch_plans');
        const shown = (Array.isArray(list) ? list : []).filter(isShownPlan);
        setPlans(shown);
        if (useCache) writePlanCache(shown);
      } catch (err) {
        const m = mapBackendError(err);
        opts.current.toast.error(m.title, m.description);
      } finally {
        setLoading(false);
      }
    },
    [useCache],
  );

  const checkPendingOrders = useCallback(async () => {
    try {
      const orders = await invoke('fetch_orders');
      setPendingOrders((Array.isArray(orders) ? orders : []).filter((o) => o.status === OrderStatus.Pending));
    } catch {
      /* the strip keeps what it showed */
    }
  }, []);

  useEvent<CacheUpdated>('cache_updated', (payload) => {
    if (!payload || payload.key !== 'plans' || !Array.isArray(payload.data)) return;
    const shown = (payload.data as Plan[]).filter(isShownPlan);
    setPlans(shown);
    if (useCache) writePlanCache(shown);
    setLoading(false);
  });

  useEffect(() => {
    void loadPlans();
    void checkPendingOrders();
  }, [loadPlans, checkPendingOrders]);

  // A coupon answer that arrives after the plan, the period or the code changed belongs to
  // nothing on screen any more.
  const couponSeq = useRef(0);
  const resetCoupon = useCallback(() => {
    couponSeq.current += 1;
    setCouponCode('');
    setCouponResult(null);
    setCouponLoading(false);
  }, []);
  useEffect(() => {
    resetCoupon();
  }, [selectedPlan, selectedPeriod, resetCoupon]);

  /** Typing a code keeps the text and forgets the answer about the earlier one. */
  const changeCouponCode = useCallback((code: string) => {
    couponSeq.current += 1;
    setCouponCode(code);
    setCouponResult(null);
    setCouponLoading(false);
  }, []);

  const { startPolling, stopPolling } = usePaymentPolling({
    onPaymentSuccess: (order) => {
      const tradeNo = order?.trade_no ?? '';
      opts.current.toast.success(
        text('payment_success'),
        t ? `${t('order_no')} ${tradeNo} ${t('order_paid')}` : fill(textNow('order_paid_msg'), { no: tradeNo }),
      );
      setPaymentStep('success');
      void checkPendingOrders();
      opts.current.onPaymentSuccess?.(order);
    },
    onUserUpdated: (user) => opts.current.onUserUpdated?.(user),
  });

  // The order on screen, for the reset that leaves it: an order left unpaid is still pending at the
  // panel, so the strip shows it at once (and the list is read again from the panel).
  const currentOrderRef = useRef<OrderDetail | null>(null);
  currentOrderRef.current = currentOrder;
  const resetPaymentFlow = useCallback(() => {
    const left = currentOrderRef.current;
    if (left && left.status === OrderStatus.Pending) {
      setPendingOrders((list) => (list.some((o) => o.trade_no === left.trade_no) ? list : [left, ...list]));
    }
    void dropCached('orders').then(() => checkPendingOrders());
    stopPolling();
    setPaymentStep('select');
    setSelectedPlan(null);
    setCurrentOrder(null);
    setSelectedPayment(null);
    setCheckoutData(null);
    setPaymentMethods([]);
    resetCoupon();
  }, [stopPolling, resetCoupon, checkPendingOrders]);

  const getAvailablePeriodsForPlan = useCallback((plan: Plan) => availablePeriods(plan, planType), [planType]);

  /** Chooses a plan; the desktop shop keeps the step at "select" (it has no detail screen). */
  const handleSelectPlan = useCallback(
    (plan: Plan, keepStep = false) => {
      setSelectedPlan(plan);
      const periods = availablePeriods(plan, planType);
      if (periods.length > 0 && !periods.includes(selectedPeriod)) setSelectedPeriod(periods[0]);
      if (!keepStep) setPaymentStep('detail');
    },
    [planType, selectedPeriod],
  );

  const handleCheckCoupon = useCallback(async () => {
    const code = couponCode.trim();
    if (!selectedPlan || code === '') return;
    const seq = ++couponSeq.current;
    setCouponLoading(true);
    try {
      const result = await invoke('check_coupon', { planId: selectedPlan.id, code });
      if (seq !== couponSeq.current) return;
      setCouponResult(result);
      if (result?.valid) {
        opts.current.toast.success(
          text('coupon_valid'),
          `${result.name ?? ''} - ${text('coupon_discount')} ${couponValueText(result, formatPrice)}`,
        );
      } else {
        const why = result?.error || (t ? undefined : textNow('coupon_check_hint'));
        opts.current.toast.error(text('coupon_invalid'), why);
      }
    } catch (err) {
      if (seq !== couponSeq.current) return;
      setCouponResult(null);
      opts.current.toast.error(text('verify_failed'), mapBackendError(err).description);
    } finally {
      if (seq === couponSeq.current) setCouponLoading(false);
    }
  }, [couponCode, selectedPlan, text, t]);

  const handleRedeemGiftCard = useCallback(async () => {
    const code = giftCardCode.trim();
    if (code === '') return;
    setGiftCardLoading(true);
    try {
      const result = await invoke('redeem_gift_card', { code });
      if (result?.success) {
        const value = result.value;
        let description = text('redeem_success', 'redeem_done');
        if (value !== null && value !== undefined) {
          if (result.type === 1)
            description = t
              ? `${t('balance_recharged')} ${formatPrice(value)}`
              : fill(textNow('gift_balance_added'), { amount: formatPrice(value) });
          else if (result.type === 2)
            description = t
              ? `${t('days_extended')} ${value} ${t('days')}`
              : countText(languageNow(), textNow('gift_days_added'), Number(value));
          else if (result.type === 3)
            description = t ? `${t('traffic_added')} ${value} GB` : fill(textNow('gift_traffic_added'), { value });
        }
        opts.current.toast.success(text('redeem_success'), description);
        setGiftCardCode('');
        setShowGiftCard(false);
      } else {
        opts.current.toast.error(
          text('redeem_failed'),
          result?.error || (t ? undefined : textNow('gift_card_check_hint')),
        );
      }
    } catch (err) {
      opts.current.toast.error(text('redeem_failed'), mapBackendError(err).description);
    } finally {
      setGiftCardLoading(false);
    }
  }, [giftCardCode, text, t]);

  /** A paid order (nothing left to pay, or a gateway that charged at once): the account changed. */
  const settle = useCallback(() => {
    setPaymentStep('success');
    void checkPendingOrders();
    void refreshAfterPayment({ invoke }, { onUserUpdated: (user) => opts.current.onUserUpdated?.(user) });
  }, [checkPendingOrders]);

  const handleCreateOrder = useCallback(async () => {
    if (!selectedPlan) return;
    // The same plan and period still waits unpaid (left at checkout): the panel refuses a second
    // order while one is pending, so the purchase goes on with that one.
    const waiting = pendingOrders.find(
      (o) => o.plan_id === selectedPlan.id && o.period === selectedPeriod && o.status === OrderStatus.Pending,
    );
    if (waiting) {
      setCreating(true);
      try {
        const methods = await invoke('get_payment_methods');
        setCurrentOrder(waiting);
        setPaymentMethods(Array.isArray(methods) ? methods : []);
        setPaymentStep('payment');
      } catch (err) {
        opts.current.toast.error(text('create_order_failed'), mapBackendError(err).description);
      } finally {
        setCreating(false);
      }
      return;
    }
    setCreating(true);
    let order: OrderDetail;
    try {
      const code = couponCode.trim();
      const tradeNo = await invoke('save_order', {
        planId: selectedPlan.id,
        period: selectedPeriod,
        couponCode: couponResult?.valid && code !== '' ? code : null,
      });
      await dropCached('orders', 'user_info');
      order = await invoke('get_order_detail', { tradeNo });
      setCurrentOrder(order);
      if (!(order.total_amount <= 0)) {
        const methods = await invoke('get_payment_methods');
        setPaymentMethods(Array.isArray(methods) ? methods : []);
        setPaymentStep('payment');
        return;
      }
    } catch (err) {
      opts.current.toast.error(text('create_order_failed'), mapBackendError(err).description);
      resetPaymentFlow();
      return;
    } finally {
      setCreating(false);
    }
    // Nothing to pay: the panel opens such an order only through checkout.
    setCreating(true);
    try {
      const answer = (await invoke('checkout_order', { tradeNo: order.trade_no, method: 0 })) as CheckoutResult;
      await dropCached('orders');
      setCheckoutData(answer ?? null);
      settle();
    } catch (err) {
      opts.current.toast.error(text('checkout_failed'), mapBackendError(err).description);
      resetPaymentFlow();
      void checkPendingOrders();
    } finally {
      setCreating(false);
    }
  }, [
    selectedPlan,
    selectedPeriod,
    couponCode,
    couponResult,
    text,
    resetPaymentFlow,
    settle,
    checkPendingOrders,
    pendingOrders,
  ]);

  const handleCheckout = useCallback(async () => {
    if (!currentOrder || selectedPayment === null) return;
    setPaymentLoading(true);
    try {
      const tradeNo = currentOrder.trade_no;
      const answer = (await invoke('checkout_order', { tradeNo, method: selectedPayment })) as CheckoutResult;
      await dropCached('orders');
      const data = answer?.data;
      if (answer?.payment_type === 'redirect' && data) {
        if (!isWebAddress(data)) throw invalidPaymentAddress();
        if (isMobile) await invoke('open_external_url', { url: data });
        else {
          try {
            await invoke('open_browser', { url: data });
          } catch {
            await invoke('open_external_url', { url: data });
          }
        }
        setCheckoutData(answer);
        startPolling(tradeNo);
        setPaymentStep('checkout');
      } else if (answer?.payment_type === 'qrcode' && data) {
        // On a phone the gateway's own address opens its app; the code is shown either way.
        if (isMobile && isWebAddress(data)) await invoke('open_external_url', { url: data });
        setCheckoutData(answer);
        startPolling(tradeNo);
        setPaymentStep('checkout');
      } else {
        setCheckoutData(answer ?? null);
        settle();
      }
    } catch (err) {
      opts.current.toast.error(text('checkout_failed'), mapBackendError(err).description);
    } finally {
      setPaymentLoading(false);
    }
  }, [currentOrder, selectedPayment, isMobile, text, startPolling, settle]);

  const filteredPlans = useMemo(() => plansOfType(plans, planType), [plans, planType]);
  const planCounts = useMemo(
    () => ({ periodic: plans.filter(isPeriodicPlan).length, onetime: plans.filter(isOnetimePlan).length }),
    [plans],
  );

  return {
    plans,
    loading,
    selectedPlan,
    selectedPeriod,
    planType,
    creating,
    paymentStep,
    currentOrder,
    paymentMethods,
    selectedPayment,
    checkoutData,
    paymentLoading,
    pendingOrders,
    couponCode,
    couponLoading,
    couponResult,
    showGiftCard,
    giftCardCode,
    giftCardLoading,
    filteredPlans,
    planCounts,
    loadPlans,
    checkPendingOrders,
    handleSelectPlan,
    handleCreateOrder,
    handleCheckout,
    handleCheckCoupon,
    handleRedeemGiftCard,
    resetCoupon,
    changeCouponCode,
    resetPaymentFlow,
    getAvailablePeriodsForPlan,
    setSelectedPlan,
    setSelectedPeriod,
    setPlanType,
    setSelectedPayment,
    setPaymentStep,
    setCouponCode,
    setShowGiftCard,
    setGiftCardCode,
    setCurrentOrder,
    setPaymentMethods,
  };
}

export type ShopState = ReturnType<typeof useShop>;
