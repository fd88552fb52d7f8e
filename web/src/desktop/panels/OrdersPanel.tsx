import { useCallback, useEffect, useRef, useState } from 'react';
import { ChevronDown, Clock, Copy, Loader2, Receipt, XCircle } from 'lucide-react';
import { invoke } from '../../ipc';
import { Button } from '../../shared/components/Button';
import { PlaceholderCards } from '../../shared/components/SidePanelFrame';
import { AccountPanelFrame } from './account/AccountPanelFrame';
import { formatDateTime, formatPlanTraffic, formatPrice } from '../../shared/lib/format';
import { OrderStatus } from '../../shared/lib/orderStatus';
import type { CheckoutResult, OrderDetail, PaymentMethod } from '../../shared/lib/records';
import { invalidPaymentAddress } from '../../shared/shop/useShop';
import { isWebAddress } from '../../shared/shop/checkout';
import { dropCached } from '../../shared/shop/freshness';
import { usePaymentPolling } from '../../shared/shop/paymentPoller';
import { periodLabel } from '../../shared/shop/pricing';
import { mapBackendError } from '../../shared/toast/mapBackendError';
import { useToast } from '../../shared/toast/ToastProvider';
import type { PanelProps } from '../views';
import { OrderPayOverlay } from './orders/OrderPayOverlay';
import { orderBadge, paidFromBalance, settledAmount } from './orders/orderView';
import { textNow, useLanguage } from '../../boot/i18n/LanguageProvider';
import { fill, localeOf } from '../../boot/i18n/words';
import { useEscape } from '../../shared/hooks/useEscape';

function copyText(text: string) {
  navigator.clipboard?.writeText(text).catch(() => {});
}

/** The account's orders: details, paying an unpaid order and cancelling it. */
export default function OrdersPanel({ onClose }: Pick<PanelProps, 'onClose'> & Partial<PanelProps>) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [orders, setOrders] = useState<OrderDetail[]>([]);
  const [loading, setLoading] = useState(true);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [paying, setPaying] = useState<string | null>(null);
  const [methods, setMethods] = useState<PaymentMethod[]>([]);
  const [chosen, setChosen] = useState<number | null>(null);
  const [checkout, setCheckout] = useState<CheckoutResult | null>(null);
  const [checkoutBusy, setCheckoutBusy] = useState(false);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [cancelBusy, setCancelBusy] = useState(false);
  const live = useRef(true);
  useEffect(() => {
    // Set again on every mount: strict mode unmounts and mounts each screen once at start.
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const list = await invoke('fetch_orders');
      if (live.current && Array.isArray(list)) setOrders(list);
    } catch {
      /* the list stays as it was */
    } finally {
      if (live.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const closeOverlayRef = useRef<() => void>(() => {});
  const { startPolling, stopPolling } = usePaymentPolling({
    onPaymentSuccess: (order) => {
      toast.success(textNow('payment_success'), fill(textNow('order_paid_msg'), { no: order?.trade_no ?? '' }));
      closeOverlayRef.current();
    },
  });

  const closeOverlay = useCallback(() => {
    stopPolling();
    setPaying(null);
    setMethods([]);
    setChosen(null);
    setCheckout(null);
    setCheckoutBusy(false);
    void load();
  }, [stopPolling, load]);
  closeOverlayRef.current = closeOverlay;

  const openPay = async (tradeNo: string) => {
    setPaying(tradeNo);
    setChosen(null);
    setCheckout(null);
    try {
      const list = await invoke('get_payment_methods');
      if (live.current) setMethods(Array.isArray(list) ? list : []);
    } catch (err) {
      const m = mapBackendError(err);
      toast.error(textNow('payment_methods_failed'), m.description);
      if (live.current) {
        setPaying(null);
        setMethods([]);
      }
    }
  };

  const confirmPay = async () => {
    if (!paying || chosen === null) return;
    const tradeNo = paying;
    setCheckoutBusy(true);
    try {
      const answer = (await invoke('checkout_order', { tradeNo, method: chosen })) as CheckoutResult;
      await dropCached('orders');
      if (answer?.payment_type === 'redirect' && answer.data) {
        if (!isWebAddress(answer.data)) throw invalidPaymentAddress();
        try {
          await invoke('open_browser', { url: answer.data });
        } catch {
          await invoke('open_external_url', { url: answer.data });
        }
        startPolling(tradeNo);
      } else if (answer?.payment_type === 'qrcode') {
        startPolling(tradeNo);
      }
      if (live.current) setCheckout(answer ?? { payment_type: null, data: null });
    } catch (err) {
      toast.error(textNow('checkout_failed'), mapBackendError(err).description);
    } finally {
      if (live.current) setCheckoutBusy(false);
    }
  };

  const confirmCancel = async () => {
    if (!confirming) return;
    setCancelBusy(true);
    try {
      await invoke('cancel_order', { tradeNo: confirming });
      await invoke('invalidate_cache', { key: 'orders' }).catch(() => {});
      toast.success(textNow('order_cancelled'));
      if (live.current) setConfirming(null);
      void load();
    } catch (err) {
      toast.error(textNow('cancel_failed'), mapBackendError(err).description);
    } finally {
      if (live.current) setCancelBusy(false);
    }
  };

  useEscape(() => {
    if (!cancelBusy) setConfirming(null);
  }, confirming !== null);

  const payingOrder = paying ? (orders.find((o) => o.trade_no === paying) ?? null) : null;

  return (
    <AccountPanelFrame
      open
      testId="panel-orders"
      title={t('tile_orders')}
      icon={<Receipt className="h-4 w-4 text-primary" />}
      onClose={onClose}
      onRefresh={() => void load()}
      loading={loading}
    >
      {loading && orders.length === 0 ? (
        <PlaceholderCards count={4} />
      ) : orders.length === 0 ? (
        <div className="flex flex-col items-center gap-2 py-16 text-muted-foreground">
          <Receipt className="h-10 w-10 opacity-50" />
          <p className="text-sm">{t('no_orders')}</p>
        </div>
      ) : (
        <ul className="space-y-2 p-4" data-testid="orders-list">
          {orders.map((o) => {
            const badge = orderBadge(o.status);
            const pending = o.status === OrderStatus.Pending;
            const open = expanded === o.trade_no;
            return (
              <li
                key={o.trade_no}
                className="rounded-xl border border-border/60 bg-card/60"
                data-testid="order-row"
                data-trade-no={o.trade_no}
              >
                <div
                  role="button"
                  tabIndex={0}
                  aria-expanded={open}
                  onClick={() => setExpanded(open ? null : o.trade_no)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' || e.key === ' ') setExpanded(open ? null : o.trade_no);
                  }}
                  className="cursor-pointer p-3"
                >
                  <div className="flex items-center gap-2">
                    <span
                      className="min-w-0 flex-1 truncate text-sm font-medium text-foreground"
                      title={o.plan?.name}
                      data-verbatim
                    >
                      {o.plan?.name ?? t('unknown_plan')}
                    </span>
                    <span
                      className={`inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs ${badge.className}`}
                    >
                      {pending && <Clock className="h-3 w-3" />}
                      {t(badge.label)}
                    </span>
                    {pending ? (
                      <>
                        <Button
                          size="sm"
                          className="h-7 px-2.5 text-xs"
                          onClick={(e) => {
                            e.stopPropagation();
                            void openPay(o.trade_no);
                          }}
                        >
                          {o.total_amount > 0
                            ? fill(t('pay_amount'), { amount: formatPrice(o.total_amount) })
                            : t('go_pay')}
                        </Button>
                        <button
                          type="button"
                          title={t('cancel_order')}
                          aria-label={t('cancel_order')}
                          onClick={(e) => {
                            e.stopPropagation();
                            setConfirming(o.trade_no);
                          }}
                          className="rounded-md p-1 text-muted-foreground hover:bg-destructive/10 hover:text-destructive"
                        >
                          <XCircle className="h-4 w-4" />
                        </button>
                      </>
                    ) : (
                      <span className="text-sm font-semibold text-foreground">{formatPrice(settledAmount(o))}</span>
                    )}
                    <ChevronDown
                      className={`h-4 w-4 text-muted-foreground transition-transform ${open ? 'rotate-180' : ''}`}
                    />
                  </div>
                  <div className="mt-1 flex flex-wrap gap-x-3 text-xs text-muted-foreground">
                    <span>{formatDateTime(o.created_at, localeOf(language))}</span>
                    <span>{periodLabel(o.period, t)}</span>
                    {paidFromBalance(o) && <span className="text-green-500">{t('paid_from_balance')}</span>}
                  </div>
                </div>
                {open && (
                  <div className="space-y-1.5 border-t border-border/60 px-3 py-3 text-xs" data-testid="order-details">
                    <div className="flex items-center justify-between gap-2">
                      <span className="text-muted-foreground">{t('order_no')}</span>
                      <span className="flex items-center gap-1 font-mono text-foreground">
                        {o.trade_no}
                        <button
                          type="button"
                          aria-label={t('copy_order_no')}
                          onClick={() => copyText(o.trade_no)}
                          className="rounded p-0.5 hover:bg-foreground/5"
                        >
                          <Copy className="h-3.5 w-3.5" />
                        </button>
                      </span>
                    </div>
                    {o.plan && (
                      <div className="flex justify-between">
                        <span className="text-muted-foreground">{t('plan_traffic')}</span>
                        <span className="text-foreground">{formatPlanTraffic(o.plan.transfer_enable)}</span>
                      </div>
                    )}
                    {(o.discount_amount ?? 0) > 0 && (
                      <div className="flex justify-between">
                        <span className="text-muted-foreground">{t('discount_amount')}</span>
                        <span className="text-green-500">-{formatPrice(o.discount_amount ?? 0)}</span>
                      </div>
                    )}
                    {(o.balance_amount ?? 0) > 0 && (
                      <div className="flex justify-between">
                        <span className="text-muted-foreground">{t('balance_deduction')}</span>
                        <span className="text-green-500">-{formatPrice(o.balance_amount ?? 0)}</span>
                      </div>
                    )}
                    {!!o.paid_at && (
                      <div className="flex justify-between">
                        <span className="text-muted-foreground">{t('paid_at')}</span>
                        <span className="text-foreground">{formatDateTime(o.paid_at, localeOf(language))}</span>
                      </div>
                    )}
                    {pending && (
                      <div className="flex gap-2 pt-2">
                        <Button size="sm" className="flex-1" onClick={() => void openPay(o.trade_no)}>
                          {o.total_amount > 0
                            ? fill(t('go_pay_amount'), { amount: formatPrice(o.total_amount) })
                            : t('go_pay')}
                        </Button>
                        <Button size="sm" variant="destructive" onClick={() => setConfirming(o.trade_no)}>
                          {t('cancel')}
                        </Button>
                      </div>
                    )}
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}

      {paying && (
        <OrderPayOverlay
          order={payingOrder}
          tradeNo={paying}
          methods={methods}
          chosen={chosen}
          onChoose={setChosen}
          checkout={checkout}
          busy={checkoutBusy}
          onConfirm={() => void confirmPay()}
          onClose={closeOverlay}
        />
      )}

      {confirming && (
        <div className="absolute inset-0 z-30 flex items-center justify-center p-6" data-overlay>
          <div
            className="absolute inset-0 bg-black/50"
            onClick={() => !cancelBusy && setConfirming(null)}
            data-testid="cancel-backdrop"
          />
          <div
            role="dialog"
            aria-modal="true"
            aria-label={t('confirm_cancel_order')}
            className="relative w-full max-w-sm rounded-2xl border border-border/60 bg-card p-5 shadow-2xl"
          >
            <h3 className="text-base font-semibold text-card-foreground">{t('confirm_cancel_order')}</h3>
            <p className="mt-2 text-sm text-muted-foreground">{t('confirm_cancel_order_desc')}</p>
            <p className="mt-2 font-mono text-xs break-all text-foreground">{confirming}</p>
            <div className="mt-5 flex justify-end gap-2">
              <Button variant="outline" onClick={() => setConfirming(null)} disabled={cancelBusy}>
                {t('continue_paying')}
              </Button>
              <Button variant="destructive" onClick={() => void confirmCancel()} disabled={cancelBusy}>
                {cancelBusy && <Loader2 className="h-4 w-4 animate-spin" />}
                {t('confirm_cancel')}
              </Button>
            </div>
          </div>
        </div>
      )}
    </AccountPanelFrame>
  );
}
