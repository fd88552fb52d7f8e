import type { ReactNode } from 'react';
import { AlertCircle, Calendar, CreditCard, Gift, Package, RefreshCw, ShoppingCart, X } from 'lucide-react';
import { DRAG_REGION_ATTR } from '../../boot/dragRegion';
import { invoke } from '../../ipc';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { fill } from '../../boot/i18n/words';
import { PANEL_CLASS_MOBILE } from '../../shared/components/sidePanelClasses';
import { PANEL_FILL_CLASS, PANEL_HEADER_CLASS } from './account/AccountPanelFrame';
import { useIsMobile } from '../../shared/hooks/useIsMobile';
import { formatPrice } from '../../shared/lib/format';
import type { OrderDetail } from '../../shared/lib/records';
import type { PlanType } from '../../shared/shop/pricing';
import { useShop, type ShopState } from '../../shared/shop/useShop';
import { useToast } from '../../shared/toast/ToastProvider';
import type { PanelProps } from '../views';
import { BottomBar } from './shop/BottomBar';
import { GiftCardModal } from './shop/GiftCardModal';
import { PaymentOverlay } from './shop/PaymentOverlay';
import { PlanCard } from './shop/PlanCard';

const dragProps = { [DRAG_REGION_ATTR]: '' };

function PendingOrdersStrip({ shop }: { shop: ShopState }) {
  const { t } = useLanguage();
  const orders = shop.pendingOrders;
  const resume = async (order: OrderDetail) => {
    try {
      const methods = await invoke('get_payment_methods');
      shop.setCurrentOrder(order);
      shop.setPaymentMethods(Array.isArray(methods) ? methods : []);
      shop.setPaymentStep('payment');
    } catch {
      /* the shop stays as it is */
    }
  };
  return (
    <div
      className="mx-5 mt-4 flex flex-wrap items-center gap-3 rounded-xl border border-warning/40 bg-warning/10 px-4 py-3"
      data-testid="pending-orders"
    >
      <AlertCircle className="h-5 w-5 shrink-0 text-warning" />
      <div className="min-w-0 flex-1">
        <p className="text-sm font-medium text-foreground">
          {t('pending_orders_hint').replace('{count}', String(orders.length))}
        </p>
        <p className="text-xs text-muted-foreground">{t('pending_orders_desc')}</p>
      </div>
      <div className="flex flex-wrap items-center gap-2">
        {orders.slice(0, 2).map((o) => (
          <button
            key={o.trade_no}
            type="button"
            onClick={() => void resume(o)}
            className="inline-flex items-center gap-1.5 rounded-lg bg-warning/20 px-3 py-1.5 text-xs font-medium text-foreground hover:bg-warning/30"
          >
            <CreditCard className="h-3.5 w-3.5" />
            {o.plan?.name ?? t('unknown_plan')}
            {o.total_amount > 0 && ` - ${formatPrice(o.total_amount)}`}
          </button>
        ))}
        {orders.length > 2 && (
          <span className="text-xs text-muted-foreground">{fill(t('more_count'), { count: orders.length - 2 })}</span>
        )}
      </div>
    </div>
  );
}

function TypeTab({
  active,
  label,
  count,
  icon,
  onClick,
}: {
  active: boolean;
  label: string;
  count: number;
  icon: ReactNode;
  onClick(): void;
}) {
  return (
    <button
      type="button"
      role="tab"
      aria-selected={active}
      onClick={onClick}
      className={`inline-flex items-center gap-2 rounded-lg px-4 py-2 text-sm font-medium transition-colors ${
        active
          ? 'bg-primary text-primary-foreground shadow'
          : 'text-muted-foreground hover:bg-foreground/5 hover:text-foreground'
      }`}
    >
      {icon}
      {label}
      {count > 0 && (
        <span
          className={`rounded-full px-1.5 text-[10px] leading-4 ${active ? 'bg-primary-foreground/20' : 'bg-secondary text-secondary-foreground'}`}
        >
          {count}
        </span>
      )}
    </button>
  );
}

/** The desktop shop: plans, coupon, order, payment and gift cards. */
export default function ShopPanel({ onClose }: PanelProps) {
  const { t } = useLanguage();
  const toast = useToast();
  const shop = useShop({ toast });
  const isMobile = useIsMobile();

  const chooseType = (type: PlanType) => {
    shop.setPlanType(type);
    shop.setSelectedPlan(null);
    shop.setSelectedPeriod(type === 'periodic' ? 'month_price' : 'onetime_price');
  };

  const closeGiftCard = () => {
    shop.setShowGiftCard(false);
    shop.setGiftCardCode('');
  };

  return (
    <div className={isMobile ? PANEL_CLASS_MOBILE : PANEL_FILL_CLASS} data-testid="panel-shop">
      <div className={`${PANEL_HEADER_CLASS} justify-between`} {...dragProps}>
        <div className="flex items-center gap-2 text-foreground">
          <ShoppingCart className="h-4 w-4 text-primary" />
          <h2 className="text-base font-semibold">{t('shop_title')}</h2>
        </div>
        <div className="flex items-center gap-1">
          <button
            type="button"
            onClick={() => shop.setShowGiftCard(true)}
            data-testid="gift-card-open"
            className="inline-flex items-center gap-1.5 rounded-md px-2.5 py-1.5 text-sm text-muted-foreground hover:bg-foreground/5 hover:text-foreground"
          >
            <Gift className="h-4 w-4" />
            {t('gift_card')}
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
          <button
            type="button"
            aria-label={t('close')}
            onClick={onClose}
            className="rounded-md p-1.5 text-muted-foreground hover:bg-foreground/5 hover:text-foreground"
          >
            <X className="h-4 w-4" />
          </button>
        </div>
      </div>

      <div className="relative flex min-h-0 flex-1 flex-col">
        <div className="min-h-0 flex-1 overflow-y-auto scrollbar-thin">
          {shop.paymentStep === 'select' && shop.pendingOrders.length > 0 && <PendingOrdersStrip shop={shop} />}
          <div className="flex gap-2 px-5 pt-4" role="tablist">
            <TypeTab
              active={shop.planType === 'periodic'}
              label={t('plan_type_periodic')}
              count={shop.planCounts.periodic}
              icon={<Calendar className="h-4 w-4" />}
              onClick={() => chooseType('periodic')}
            />
            <TypeTab
              active={shop.planType === 'onetime'}
              label={t('plan_type_onetime')}
              count={shop.planCounts.onetime}
              icon={<Package className="h-4 w-4" />}
              onClick={() => chooseType('onetime')}
            />
          </div>
          <div className="p-5">
            {shop.loading ? (
              <div className="grid grid-cols-1 gap-4 md:grid-cols-2" aria-busy="true">
                {Array.from({ length: 4 }, (_, i) => (
                  <div key={i} className="h-48 animate-pulse rounded-xl bg-muted/60" />
                ))}
              </div>
            ) : shop.filteredPlans.length === 0 ? (
              <div className="flex flex-col items-center gap-2 py-16 text-muted-foreground">
                <Package className="h-10 w-10 opacity-50" />
                <p className="text-sm">
                  {shop.planType === 'onetime' ? t('no_onetime_plans') : t('no_periodic_plans')}
                </p>
              </div>
            ) : (
              <div className="grid grid-cols-1 gap-4 md:grid-cols-2" data-testid="plan-grid">
                {shop.filteredPlans.map((plan) => (
                  <PlanCard
                    key={plan.id}
                    plan={plan}
                    selected={shop.selectedPlan?.id === plan.id}
                    planType={shop.planType}
                    selectedPeriod={shop.selectedPeriod}
                    onSelect={(p) => shop.handleSelectPlan(p, true)}
                  />
                ))}
              </div>
            )}
          </div>
        </div>
        {shop.selectedPlan && shop.paymentStep === 'select' && <BottomBar shop={shop} />}
        <PaymentOverlay shop={shop} onClose={onClose} />
        <GiftCardModal
          open={shop.showGiftCard}
          onClose={closeGiftCard}
          code={shop.giftCardCode}
          setCode={shop.setGiftCardCode}
          busy={shop.giftCardLoading}
          onRedeem={() => void shop.handleRedeemGiftCard()}
        />
      </div>
    </div>
  );
}
