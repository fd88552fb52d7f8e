import { Check, Gauge, Users, Zap } from 'lucide-react';
import { useLanguage } from '../../../boot/i18n/LanguageProvider';
import { countText } from '../../../boot/i18n/words';
import { formatPlanTraffic, formatPrice } from '../../../shared/lib/format';
import type { Plan } from '../../../shared/lib/records';
import { parsePlanContent } from '../../../shared/shop/planContent';
import { PlanFeatures } from '../../../shared/shop/PlanFeatures';
import { periodLabel, priceOf, type PlanType, type ShopPeriod } from '../../../shared/shop/pricing';

export interface PlanCardProps {
  plan: Plan;
  selected: boolean;
  planType: PlanType;
  selectedPeriod: ShopPeriod;
  onSelect(plan: Plan): void;
}

/** One plan of the desktop shop's grid. */
export function PlanCard({ plan, selected, planType, selectedPeriod, onSelect }: PlanCardProps) {
  const { t, language } = useLanguage();
  const period: ShopPeriod = planType === 'onetime' ? 'onetime_price' : selectedPeriod;
  const price = priceOf(plan, period);
  const content = parsePlanContent(plan.content);
  return (
    <button
      type="button"
      onClick={() => onSelect(plan)}
      aria-pressed={selected}
      data-testid="plan-card"
      className={`relative flex flex-col gap-3 rounded-xl border p-4 text-left transition-all duration-200 hover:scale-[1.02] ${
        selected
          ? 'border-primary bg-primary/10 shadow-lg shadow-primary/10'
          : 'border-border/60 bg-card/60 hover:border-primary/40'
      }`}
    >
      {selected && (
        <span className="absolute top-3 right-3 flex h-6 w-6 items-center justify-center rounded-full bg-primary text-primary-foreground">
          <Check className="h-4 w-4" />
        </span>
      )}
      <h3 className="pr-8 text-base font-semibold text-foreground" data-verbatim>
        {plan.name}
      </h3>
      <div data-verbatim>
        <PlanFeatures content={content} />
      </div>
      <div className="flex flex-wrap gap-2 text-xs">
        <span className="inline-flex items-center gap-1 rounded-md bg-secondary px-2 py-1 text-secondary-foreground">
          <Zap className="h-3 w-3" />
          {formatPlanTraffic(plan.transfer_enable)}
        </span>
        {!!plan.device_limit && (
          <span className="inline-flex items-center gap-1 rounded-md bg-secondary px-2 py-1 text-secondary-foreground">
            <Users className="h-3 w-3" />
            {countText(language, t('devices_count'), plan.device_limit)}
          </span>
        )}
        {!!plan.speed_limit && (
          <span className="inline-flex items-center gap-1 rounded-md bg-secondary px-2 py-1 text-secondary-foreground">
            <Gauge className="h-3 w-3" />
            {plan.speed_limit} Mbps
          </span>
        )}
      </div>
      <div className="mt-auto pt-1">
        {price !== null ? (
          <p className="text-foreground">
            <span className="text-2xl font-bold">{formatPrice(price)}</span>
            <span className="text-sm text-muted-foreground">/{periodLabel(period, t)}</span>
          </p>
        ) : (
          <p className="text-sm text-muted-foreground">{t('period_unavailable')}</p>
        )}
      </div>
    </button>
  );
}
