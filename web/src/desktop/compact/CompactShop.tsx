import type { ReactNode } from 'react';
import { motion } from 'framer-motion';
import {
  AlertCircle,
  ArrowLeft,
  Check,
  CheckCircle2,
  Clock,
  ExternalLink,
  Gauge,
  Gift,
  Loader2,
  RefreshCw,
  ShoppingBag,
  Users,
  Wallet,
  X,
  Zap,
} from 'lucide-react';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import type { TextKey } from '../../boot/i18n/texts';
import { invoke } from '../../ipc';
import { Button } from '../../shared/components/Button';
import { formatPlanTraffic, formatPrice } from '../../shared/lib/format';
import type { OrderDetail, Plan, User } from '../../shared/lib/records';
import { isWebAddress } from '../../shared/shop/checkout';
import { parsePlanContent } from '../../shared/shop/planContent';
import { PlanFeatures } from '../../shared/shop/PlanFeatures';
import { PaymentQrCode } from '../../shared/shop/QrCode';
import {
  PERIOD_TEXT_KEYS,
  couponDiscounts,
  couponValueText,
  discountedPrice,
  priceOf,
  type ShopPeriod,
} from '../../shared/shop/pricing';
import { useShop, type ShopState } from '../../shared/shop/useShop';
import { useToast } from '../../shared/toast/ToastProvider';
import { openLink } from '../../shared/lib/openLink';
import { useEscape } from '../../shared/hooks/useEscape';

export interface CompactShopProps {
  onClose(): void;
  user: User | null;
  /** Told about the account record fetched again after a payment. */
  onUserUpdated?: (user: User) => void;
}

type T = (key: TextKey) => string;

function Screen({ stepKey, children, scale = false }: { stepKey: string; children: ReactNode; scale?: boolean }) {
  return (
    <motion.div
      key={stepKey}
      className="absolute inset-0 flex flex-col"
      initial={scale ? { opacity: 0, scale: 0.92 } : { opacity: 0, x: 48 }}
      animate={scale ? { opacity: 1, scale: 1 } : { opacity: 1, x: 0 }}
      transition={{ duration: 0.22, ease: 'easeOut' }}
      data-testid={`compact-shop-${stepKey}`}
    >
      {children}
    </motion.div>
  );
}

function Header({ title, onBack, children }: { title: string; onBack?: () => void; children?: ReactNode }) {
  return (
    <div className="flex h-12 shrink-0 items-center gap-2 border-b border-border/60 px-3">
      {onBack && (
        <button
          type="button"
          aria-label="Back"
          onClick={onBack}
          className="rounded-md p-1.5 text-muted-foreground hover:bg-foreground/5 hover:text-foreground"
        >
          <ArrowLeft className="h-4 w-4" />
        </button>
      )}
      <h2 className="min-w-0 flex-1 truncate text-base font-semibold text-foreground">{title}</h2>
      {children}
    </div>
  );
}

function PlanChips({ plan, t, mbpsGap }: { plan: Plan; t: T; mbpsGap: boolean }) {
  return (
    <div className="flex flex-wrap gap-1.5 text-[11px]">
      <span className="inline-flex items-center gap-1 rounded-md bg-secondary px-1.5 py-0.5 text-secondary-foreground">
        <Zap className="h-3 w-3" />
        {formatPlanTraffic(plan.transfer_enable)}
      </span>
      {!!plan.device_limit && (
        <span className="inline-flex items-center gap-1 rounded-md bg-secondary px-1.5 py-0.5 text-secondary-foreground">
          <Users className="h-3 w-3" />
          {plan.device_limit} {t('devices')}
        </span>
      )}
      {!!plan.speed_limit && (
        <span className="inline-flex items-center gap-1 rounded-md bg-secondary px-1.5 py-0.5 text-secondary-foreground">
          <Gauge className="h-3 w-3" />
          {plan.speed_limit}
          {mbpsGap ? ' Mbps' : 'Mbps'}
        </span>
      )}
    </div>
  );
}

function SelectScreen({ shop, t }: { shop: ShopState; t: T }) {
  const resume = async (order: OrderDetail) => {
    try {
      const methods = await invoke('get_payment_methods');
      shop.setCurrentOrder(order);
      shop.setPaymentMethods(Array.isArray(methods) ? methods : []);
      shop.setPaymentStep('payment');
    } catch {
      /* the screen stays as it is */
    }
  };
  const pending = shop.pendingOrders;
  return (
    <Screen stepKey="select">
      <Header title={t('shop_title')}>
        <ShoppingBag className="order-first h-4 w-4 text-primary" />
        <button
          type="button"
          title={t('gift_card')}
          aria-label={t('gift_card')}
          onClick={() => shop.setShowGiftCard(true)}
          className="rounded-md p-1.5 text-muted-foreground hover:bg-foreground/5 hover:text-foreground"
        >
          <Gift className="h-4 w-4" />
        </button>
        <button
          type="button"
          aria-label={t('refresh')}
          onClick={() => void shop.loadPlans(true)}
          disabled={shop.loading}
          className="rounded-md p-1.5 text-muted-foreground hover:bg-foreground/5 hover:text-foreground disabled:opacity-50"
        >
          <RefreshCw className={`h-4 w-4 ${shop.loading ? 'animate-spin' : ''}`} />
        </button>
      </Header>
      <div className="min-h-0 flex-1 space-y-3 overflow-y-auto p-3 scrollbar-thin">
        {pending.length > 0 && (
          <div className="rounded-xl border border-warning/40 bg-warning/10 p-3" data-testid="pending-orders">
            <p className="flex items-center gap-2 text-xs font-medium text-foreground">
              <AlertCircle className="h-4 w-4 text-warning" />
              {t('pending_orders_hint').replace('{count}', String(pending.length))}
            </p>
            <div className="mt-2 flex flex-wrap items-center gap-1.5">
              {pending.slice(0, 2).map((o) => (
                <button
                  key={o.trade_no}
                  type="button"
                  onClick={() => void resume(o)}
                  className="rounded-md bg-warning/20 px-2 py-1 text-[11px] text-foreground hover:bg-warning/30"
                >
                  <span data-verbatim>{o.plan?.name ?? o.trade_no}</span>
                  {o.total_amount > 0 && ` ${formatPrice(o.total_amount)}`}
                </button>
              ))}
              {pending.length > 2 && <span className="text-[11px] text-muted-foreground">+{pending.length - 2}</span>}
            </div>
          </div>
        )}
        <div className="grid grid-cols-2 gap-1 rounded-lg bg-secondary/60 p-1" role="tablist">
          {(['periodic', 'onetime'] as const).map((type) => (
            <button
              key={type}
              type="button"
              role="tab"
              aria-selected={shop.planType === type}
              onClick={() => shop.setPlanType(type)}
              className={`rounded-md px-2 py-1.5 text-xs font-medium ${shop.planType === type ? 'bg-primary text-primary-foreground' : 'text-muted-foreground hover:text-foreground'}`}
            >
              {t(type === 'periodic' ? 'periodic_plans' : 'onetime_plans')}
              {shop.planCounts[type] > 0 && <span className="ml-1 opacity-75">({shop.planCounts[type]})</span>}
            </button>
          ))}
        </div>
        {shop.loading ? (
          Array.from({ length: 3 }, (_, i) => <div key={i} className="h-20 animate-pulse rounded-xl bg-muted/60" />)
        ) : shop.filteredPlans.length === 0 ? (
          <p className="py-10 text-center text-sm text-muted-foreground">
            {t(shop.planType === 'periodic' ? 'no_periodic_plans' : 'no_onetime_plans')}
          </p>
        ) : (
          shop.filteredPlans.map((plan) => {
            const period: ShopPeriod = shop.planType === 'onetime' ? 'onetime_price' : 'month_price';
            const price = priceOf(plan, period);
            const content = parsePlanContent(plan.content);
            const summary = content.type === 'html' ? [] : content.features.filter((f) => !f.heading).slice(0, 2);
            return (
              <button
                key={plan.id}
                type="button"
                onClick={() => shop.handleSelectPlan(plan)}
                data-testid="plan-card"
                className="flex w-full items-center gap-3 rounded-xl border border-border/60 bg-card/60 p-3 text-left hover:border-primary/40"
              >
                <span className="min-w-0 flex-1 space-y-1.5">
                  <span className="block truncate text-sm font-medium text-foreground" title={plan.name} data-verbatim>
                    {plan.name}
                  </span>
                  <PlanChips plan={plan} t={t} mbpsGap={false} />
                  {summary.length > 0 && (
                    <span className="block truncate text-[11px] text-muted-foreground">
                      {summary.map((f) => f.text).join(' · ')}
                    </span>
                  )}
                </span>
                <span className="shrink-0 text-right">
                  {price !== null ? (
                    <>
                      <span className="block text-base font-bold text-foreground">{formatPrice(price)}</span>
                      <span className="text-[11px] text-muted-foreground">/{t(PERIOD_TEXT_KEYS[period])}</span>
                    </>
                  ) : (
                    <span className="text-xs text-primary">{t('view_details')}</span>
                  )}
                </span>
              </button>
            );
          })
        )}
      </div>
    </Screen>
  );
}

function DetailScreen({ shop, t }: { shop: ShopState; t: T }) {
  const plan = shop.selectedPlan;
  if (!plan) return null;
  const content = parsePlanContent(plan.content);
  const price = priceOf(plan, shop.selectedPeriod);
  const discounting = price !== null && couponDiscounts(shop.couponResult);
  const periods = shop.getAvailablePeriodsForPlan(plan);
  const result = shop.couponResult;
  return (
    <Screen stepKey="detail">
      <Header title={t('plan_details')} onBack={() => shop.setPaymentStep('select')} />
      <div className="min-h-0 flex-1 space-y-4 overflow-y-auto p-3 scrollbar-thin">
        <div className="space-y-2 rounded-xl border border-border/60 bg-card/60 p-3">
          <h3 className="text-base font-semibold text-foreground" data-verbatim>
            {plan.name}
          </h3>
          <PlanChips plan={plan} t={t} mbpsGap />
          <PlanFeatures content={content} />
        </div>
        {shop.planType === 'periodic' && (
          <div>
            <p className="mb-2 text-xs text-muted-foreground">{t('select_period')}</p>
            <div className="grid grid-cols-3 gap-2">
              {periods.map((p) => (
                <button
                  key={p}
                  type="button"
                  onClick={() => shop.setSelectedPeriod(p)}
                  aria-pressed={shop.selectedPeriod === p}
                  className={`rounded-lg border px-2 py-2 text-xs ${shop.selectedPeriod === p ? 'border-primary bg-primary/15 text-primary' : 'border-border/60 text-foreground hover:border-primary/40'}`}
                >
                  {t(PERIOD_TEXT_KEYS[p])}
                </button>
              ))}
            </div>
          </div>
        )}
      </div>
      <div className="shrink-0 space-y-3 border-t border-border/60 bg-card/80 p-3">
        <div className="flex gap-2">
          <div className="relative flex-1">
            <input
              value={shop.couponCode}
              onChange={(e) => shop.changeCouponCode(e.target.value)}
              placeholder={t('coupon_placeholder')}
              aria-label={t('coupon_placeholder')}
              className="h-9 w-full rounded-lg border border-input bg-secondary/50 pr-8 pl-3 text-sm text-foreground placeholder:text-muted-foreground focus:outline-none focus:ring-2 focus:ring-ring/30"
            />
            {shop.couponCode !== '' && (
              <button
                type="button"
                aria-label="Clear"
                onClick={shop.resetCoupon}
                className="absolute top-1/2 right-2 -translate-y-1/2 text-muted-foreground hover:text-foreground"
              >
                <X className="h-4 w-4" />
              </button>
            )}
          </div>
          <Button
            variant="secondary"
            size="sm"
            className="h-9"
            onClick={() => void shop.handleCheckCoupon()}
            disabled={shop.couponLoading || shop.couponCode.trim() === ''}
          >
            {shop.couponLoading && <Loader2 className="h-4 w-4 animate-spin" />}
            {t('verify')}
          </Button>
        </div>
        {result &&
          (result.valid ? (
            <p className="text-xs text-green-500" data-testid="coupon-applied">
              {t('coupon_discount')} {couponValueText(result, formatPrice)}
            </p>
          ) : (
            <p className="text-xs text-red-500">{result.error || t('coupon_invalid')}</p>
          ))}
        <div className="flex items-center justify-between gap-3">
          <div>
            <p className="text-xs text-muted-foreground">{t('amount_due')}</p>
            <p className="flex items-baseline gap-2">
              {discounting && price !== null && (
                <span className="text-xs text-muted-foreground line-through">{formatPrice(price)}</span>
              )}
              <span className="text-xl font-bold text-foreground" data-testid="amount-due">
                {price === null ? '-' : formatPrice(discountedPrice(price, result))}
              </span>
            </p>
          </div>
          <Button onClick={() => void shop.handleCreateOrder()} disabled={shop.creating || price === null}>
            {shop.creating && <Loader2 className="h-4 w-4 animate-spin" />}
            {shop.creating ? t('processing') : t('buy_now')}
          </Button>
        </div>
      </div>
    </Screen>
  );
}

function OrderSummary({ order, t }: { order: OrderDetail | null; t: T }) {
  if (!order) return null;
  return (
    <div className="w-full space-y-1.5 rounded-xl border border-border/60 bg-card/60 p-3 text-left text-xs">
      <div className="flex justify-between gap-3">
        <span className="text-muted-foreground">{t('order_no')}</span>
        <span className="truncate font-mono text-foreground">{order.trade_no}</span>
      </div>
      <div className="flex justify-between gap-3">
        <span className="text-muted-foreground">{t('plan')}</span>
        <span className="truncate text-foreground" title={order.plan?.name} data-verbatim>
          {order.plan?.name ?? '-'}
        </span>
      </div>
      <div className="flex justify-between gap-3">
        <span className="text-muted-foreground">{t('amount_due')}</span>
        <span className="font-semibold text-foreground">{formatPrice(order.total_amount)}</span>
      </div>
    </div>
  );
}

function PaymentScreen({ shop, t }: { shop: ShopState; t: T }) {
  return (
    <Screen stepKey="payment">
      <Header title={t('select_payment')} onBack={shop.resetPaymentFlow} />
      <div className="min-h-0 flex-1 space-y-3 overflow-y-auto p-3 scrollbar-thin">
        <OrderSummary order={shop.currentOrder} t={t} />
        {shop.paymentMethods.length === 0 ? (
          <p className="py-6 text-center text-sm text-muted-foreground">{t('no_payment_methods')}</p>
        ) : (
          shop.paymentMethods.map((m) => {
            const chosen = shop.selectedPayment === m.id;
            return (
              <button
                key={m.id}
                type="button"
                onClick={() => shop.setSelectedPayment(m.id)}
                aria-pressed={chosen}
                data-testid="payment-method"
                className={`flex w-full items-center gap-3 rounded-xl border p-3 text-left ${chosen ? 'border-primary bg-primary/10' : 'border-border/60 bg-card/60'}`}
              >
                <Wallet className="h-4 w-4 text-primary" />
                <span className="flex-1 text-sm text-foreground" data-verbatim>
                  {m.name}
                </span>
                {(m.handling_fee_percent ?? 0) > 0 && (
                  <span className="text-[11px] text-muted-foreground">
                    {t('handling_fee')} {m.handling_fee_percent}%
                  </span>
                )}
                {chosen && <Check className="h-4 w-4 text-primary" />}
              </button>
            );
          })
        )}
      </div>
      <div className="shrink-0 border-t border-border/60 p-3">
        <Button
          className="w-full"
          onClick={() => void shop.handleCheckout()}
          disabled={shop.selectedPayment === null || shop.paymentLoading}
        >
          {shop.paymentLoading && <Loader2 className="h-4 w-4 animate-spin" />}
          {shop.paymentLoading ? t('processing') : t('confirm_payment')}
        </Button>
      </div>
    </Screen>
  );
}

function CheckoutScreen({ shop, t }: { shop: ShopState; t: T }) {
  const checkout = shop.checkoutData;
  return (
    <Screen stepKey="checkout">
      <Header title={t('complete_payment')} onBack={shop.resetPaymentFlow} />
      <div className="flex min-h-0 flex-1 flex-col items-center gap-4 overflow-y-auto p-4 text-center scrollbar-thin">
        <OrderSummary order={shop.currentOrder} t={t} />
        {checkout?.payment_type === 'qrcode' && checkout.data && (
          <>
            <p className="text-sm text-foreground">{t('scan_qrcode')}</p>
            <PaymentQrCode data={checkout.data} alt={t('payment_qrcode')} size={176} />
          </>
        )}
        {checkout?.payment_type === 'redirect' && checkout.data && (
          <>
            <Clock className="h-8 w-8 text-primary" />
            <p className="text-sm text-foreground">{t('payment_page_opened')}</p>
            <Button
              variant="secondary"
              onClick={() => {
                if (isWebAddress(checkout.data)) void openLink(checkout.data);
              }}
            >
              <ExternalLink className="h-4 w-4" />
              {t('reopen_payment')}
            </Button>
          </>
        )}
      </div>
      <div className="flex shrink-0 gap-2 border-t border-border/60 p-3">
        <Button variant="outline" className="flex-1" onClick={shop.resetPaymentFlow}>
          {t('cancel')}
        </Button>
        <Button
          className="flex-1"
          onClick={() => {
            void shop.loadPlans();
            shop.resetPaymentFlow();
          }}
        >
          {t('payment_completed')}
        </Button>
      </div>
    </Screen>
  );
}

function SuccessScreen({ shop, t }: { shop: ShopState; t: T }) {
  return (
    <Screen stepKey="success" scale>
      <div className="flex flex-1 flex-col items-center justify-center gap-3 p-6 text-center">
        <CheckCircle2 className="h-20 w-20 text-green-500" />
        <h2 className="text-xl font-semibold text-foreground">{t('order_complete')}</h2>
        <p className="text-sm text-muted-foreground">{t('order_success_msg')}</p>
        <Button className="mt-2 min-w-32" onClick={shop.resetPaymentFlow}>
          {t('done')}
        </Button>
      </div>
    </Screen>
  );
}

function GiftCardDialog({ shop, t }: { shop: ShopState; t: T }) {
  const close = () => {
    shop.setShowGiftCard(false);
    shop.setGiftCardCode('');
  };
  useEscape(() => {
    if (!shop.giftCardLoading) close();
  }, shop.showGiftCard);
  if (!shop.showGiftCard) return null;
  const blank = shop.giftCardCode.trim() === '';
  return (
    <div className="absolute inset-0 z-30 flex items-center justify-center p-4" data-overlay>
      <div className="absolute inset-0 bg-black/60" onClick={close} data-testid="gift-card-backdrop" />
      <div
        role="dialog"
        aria-modal="true"
        aria-label={t('redeem_gift_card')}
        className="relative w-full max-w-sm rounded-2xl border border-border/60 bg-card p-4 shadow-2xl"
      >
        <div className="mb-2 flex items-center gap-2">
          <Gift className="h-5 w-5 text-primary" />
          <h3 className="flex-1 text-base font-semibold text-card-foreground">{t('redeem_gift_card')}</h3>
          <button
            type="button"
            aria-label={t('close')}
            onClick={close}
            className="rounded-md p-1 text-muted-foreground hover:bg-foreground/5"
          >
            <X className="h-4 w-4" />
          </button>
        </div>
        <p className="mb-3 text-xs text-muted-foreground">{t('gift_card_desc')}</p>
        <div className="mb-3 grid grid-cols-3 gap-2 text-center text-[11px] text-secondary-foreground">
          {(['add_balance', 'extend_time', 'add_traffic'] as const).map((key) => (
            <div key={key} className="rounded-lg bg-secondary/60 px-1 py-2">
              {t(key)}
            </div>
          ))}
        </div>
        <input
          autoFocus
          value={shop.giftCardCode}
          onChange={(e) => shop.setGiftCardCode(e.target.value.toUpperCase())}
          placeholder={t('gift_card_placeholder')}
          aria-label={t('gift_card_placeholder')}
          className="mb-3 h-10 w-full rounded-lg border border-input bg-secondary/50 px-3 text-center font-mono text-sm tracking-widest text-foreground placeholder:font-sans placeholder:tracking-normal placeholder:text-muted-foreground focus:outline-none focus:ring-2 focus:ring-ring/30"
        />
        <Button
          className="w-full"
          onClick={() => void shop.handleRedeemGiftCard()}
          disabled={blank || shop.giftCardLoading}
        >
          {shop.giftCardLoading && <Loader2 className="h-4 w-4 animate-spin" />}
          {shop.giftCardLoading ? t('redeeming') : t('redeem')}
        </Button>
      </div>
    </div>
  );
}

/** The compact dashboard's shop tab: one screen per payment step, texts in the user's language. */
export default function CompactShop({ onUserUpdated }: CompactShopProps) {
  const toast = useToast();
  const { t } = useLanguage();
  const shop = useShop({ toast, t, useCache: true, isMobile: true, onUserUpdated });
  const step = shop.paymentStep;
  return (
    <div className="absolute inset-0 flex flex-col overflow-hidden" data-testid="compact-shop">
      {step === 'select' && <SelectScreen shop={shop} t={t} />}
      {step === 'detail' &&
        (shop.selectedPlan ? <DetailScreen shop={shop} t={t} /> : <SelectScreen shop={shop} t={t} />)}
      {step === 'payment' && <PaymentScreen shop={shop} t={t} />}
      {step === 'checkout' && <CheckoutScreen shop={shop} t={t} />}
      {step === 'success' && <SuccessScreen shop={shop} t={t} />}
      <GiftCardDialog shop={shop} t={t} />
    </div>
  );
}
