import { textNow } from '../../boot/i18n/LanguageProvider';
import type { TextKey } from '../../boot/i18n/texts';
import type { CouponCheck, Plan } from '../lib/records';

// Plan periods, their labels and what a plan costs with a coupon.

export const PERIODIC_PERIODS = [
  'month_price',
  'quarter_price',
  'half_year_price',
  'year_price',
  'two_year_price',
  'three_year_price',
] as const;

export type PeriodicPeriod = (typeof PERIODIC_PERIODS)[number];
export type ShopPeriod = PeriodicPeriod | 'onetime_price';
export type PlanType = 'periodic' | 'onetime';

/** Text keys of the period labels (the compact shop follows the user's language). */
export const PERIOD_TEXT_KEYS: Record<ShopPeriod, TextKey> = {
  month_price: 'period_month',
  quarter_price: 'period_quarter',
  half_year_price: 'period_half_year',
  year_price: 'period_year',
  two_year_price: 'period_two_year',
  three_year_price: 'period_three_year',
  onetime_price: 'period_onetime',
};

/** The period labels of the desktop screens; orders also name the traffic reset. */
export const PERIOD_LABELS: Record<string, TextKey> = { ...PERIOD_TEXT_KEYS, reset_price: 'period_reset' };

/** A period's label in the language on screen; a period the page does not know keeps its name. */
export function periodLabel(period: string, t: (key: TextKey) => string = textNow): string {
  return Object.prototype.hasOwnProperty.call(PERIOD_LABELS, period) ? t(PERIOD_LABELS[period]) : period;
}

function isSet(price: unknown): price is number {
  return typeof price === 'number' && Number.isFinite(price);
}

/** The plan's price for a period, in cents, or null. */
export function priceOf(plan: Plan, period: string): number | null {
  const value = (plan as unknown as Record<string, unknown>)[period];
  return isSet(value) ? value : null;
}

export function isPeriodicPlan(plan: Plan): boolean {
  return PERIODIC_PERIODS.some((p) => isSet(plan[p]));
}

export function isOnetimePlan(plan: Plan): boolean {
  return isSet(plan.onetime_price);
}

export function plansOfType(plans: readonly Plan[], type: PlanType): Plan[] {
  return plans.filter(type === 'onetime' ? isOnetimePlan : isPeriodicPlan);
}

/** The periods a plan can be bought for under the shown plan type. */
export function availablePeriods(plan: Plan, type: PlanType): ShopPeriod[] {
  if (type === 'onetime') return isOnetimePlan(plan) ? ['onetime_price'] : [];
  return PERIODIC_PERIODS.filter((p) => isSet(plan[p]));
}

/** Coupon of type 1 takes an amount (cents) off; type 2 a percentage. The panel decides the type. */
export const COUPON_AMOUNT = 1;
export const COUPON_PERCENT = 2;

export function couponDiscounts(coupon: CouponCheck | null | undefined): coupon is CouponCheck & { value: number } {
  return (
    !!coupon &&
    coupon.valid === true &&
    typeof coupon.value === 'number' &&
    Number.isFinite(coupon.value) &&
    coupon.value > 0
  );
}

/** The price after a valid coupon, never below 0; without a discounting coupon the price itself. */
export function discountedPrice(price: number, coupon: CouponCheck | null | undefined): number {
  if (!couponDiscounts(coupon)) return price;
  if (coupon.type === COUPON_AMOUNT) return Math.max(0, price - coupon.value);
  const percent = Math.min(100, coupon.value);
  return Math.max(0, Math.floor((price * (100 - percent)) / 100));
}

/** How a coupon's value reads: "¥5.00" off for an amount, "20%" for a percentage. */
export function couponValueText(coupon: CouponCheck, formatPrice: (cents: number) => string): string {
  const value = typeof coupon.value === 'number' ? coupon.value : 0;
  return coupon.type === COUPON_AMOUNT ? formatPrice(value) : `${value}%`;
}
