import { Check, Loader2, ShoppingCart, Tag } from 'lucide-react';
import { Button } from '../../../shared/components/Button';
import { useLanguage } from '../../../boot/i18n/LanguageProvider';
import { formatPrice } from '../../../shared/lib/format';
import { couponDiscounts, couponValueText, discountedPrice, periodLabel, priceOf } from '../../../shared/shop/pricing';
import type { ShopState } from '../../../shared/shop/useShop';

/** The chosen plan's coupon, period and price, with the buy button. */
export function BottomBar({ shop }: { shop: ShopState }) {
  const { t } = useLanguage();
  const plan = shop.selectedPlan;
  if (!plan) return null;
  const base = shop.planType === 'onetime' ? priceOf(plan, 'onetime_price') : priceOf(plan, shop.selectedPeriod);
  const discounting = base !== null && couponDiscounts(shop.couponResult);
  const final = base === null ? null : discountedPrice(base, shop.couponResult);
  const valid = shop.couponResult?.valid === true;
  const periods = shop.getAvailablePeriodsForPlan(plan);

  return (
    <div
      className="shrink-0 border-t border-border/60 bg-card/80 px-5 py-4 backdrop-blur"
      data-testid="shop-bottom-bar"
    >
      <div className="flex flex-wrap items-end gap-4">
        <div className="min-w-0 flex-1 space-y-3">
          <div className="flex items-center gap-2">
            <div className="relative max-w-xs flex-1">
              <Tag className="pointer-events-none absolute top-1/2 left-3 h-4 w-4 -translate-y-1/2 text-muted-foreground" />
              <input
                value={shop.couponCode}
                onChange={(e) => shop.changeCouponCode(e.target.value)}
                disabled={valid}
                placeholder={t('coupon_optional')}
                aria-label={t('coupon')}
                className={`h-9 w-full rounded-lg border bg-secondary/50 pr-3 pl-9 text-sm text-foreground placeholder:text-muted-foreground focus:outline-none focus:ring-2 focus:ring-ring/30 disabled:opacity-80 ${
                  valid ? 'border-green-500' : 'border-input'
                }`}
              />
            </div>
            {valid ? (
              <Button variant="outline" size="sm" onClick={shop.resetCoupon}>
                {t('clear')}
              </Button>
            ) : (
              <Button
                variant="secondary"
                size="sm"
                onClick={() => void shop.handleCheckCoupon()}
                disabled={shop.couponLoading || shop.couponCode.trim() === ''}
              >
                {shop.couponLoading && <Loader2 className="h-4 w-4 animate-spin" />}
                {t('verify')}
              </Button>
            )}
          </div>
          {valid && shop.couponResult && (
            <p className="flex items-center gap-1 text-xs text-green-500" data-testid="coupon-applied">
              <Check className="h-3.5 w-3.5" />
              {shop.couponResult.name ?? ''} (-{couponValueText(shop.couponResult, formatPrice)})
            </p>
          )}
          {shop.planType === 'periodic' ? (
            <div className="flex flex-wrap items-center gap-2">
              <span className="text-xs text-muted-foreground">{t('select_period')}</span>
              {periods.map((p) => (
                <button
                  key={p}
                  type="button"
                  onClick={() => shop.setSelectedPeriod(p)}
                  aria-pressed={shop.selectedPeriod === p}
                  className={`rounded-md px-3 py-1 text-xs font-medium transition-colors ${
                    shop.selectedPeriod === p
                      ? 'bg-primary text-primary-foreground'
                      : 'bg-secondary text-secondary-foreground hover:bg-secondary/70'
                  }`}
                >
                  {periodLabel(p, t)}
                </button>
              ))}
            </div>
          ) : (
            <p className="text-xs text-muted-foreground">
              {t('selected_plan')}{' '}
              <span className="ml-1 font-medium text-foreground" data-verbatim>
                {plan.name}
              </span>
            </p>
          )}
        </div>
        <div className="flex items-center gap-4">
          <div className="text-right">
            <p className="text-xs text-muted-foreground">{t('amount_due')}</p>
            {discounting && base !== null && (
              <p className="text-xs text-muted-foreground line-through">{formatPrice(base)}</p>
            )}
            <p className="text-2xl font-bold text-foreground" data-testid="amount-due">
              {final === null ? '-' : formatPrice(final)}
            </p>
          </div>
          <Button
            onClick={() => void shop.handleCreateOrder()}
            disabled={shop.creating || base === null}
            className="min-w-32"
          >
            {shop.creating ? (
              <>
                <Loader2 className="h-4 w-4 animate-spin" />
                {t('processing')}
              </>
            ) : (
              <>
                <ShoppingCart className="h-4 w-4" />
                {t('buy_now')}
              </>
            )}
          </Button>
        </div>
      </div>
    </div>
  );
}
