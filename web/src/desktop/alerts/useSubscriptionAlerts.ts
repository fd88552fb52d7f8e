import { useCallback, useMemo, useState } from 'react';
import type { User } from '../../shared/lib/records';
import { languageNow, textNow, useLanguage } from '../../boot/i18n/LanguageProvider';
import { countText, fill } from '../../boot/i18n/words';
import type { Language } from '../../boot/i18n/languages';
import type { TextKey } from '../../boot/i18n/texts';
import { wholeDaysLeft } from '../../shared/lib/format';

// Account warnings computed from the account record: traffic nearly or fully used, subscription
// expiring or expired. A dismissed type stays hidden for the life of the hook, however often the
// record is refreshed.

export type AlertType = 'traffic_exhausted' | 'traffic_90' | 'expired' | 'expiring_soon';

export interface AccountAlert {
  type: AlertType;
  message: string;
  dismissed: boolean;
}

/** Share of the plan's traffic used, in percent; 0 without a traffic allowance. */
export function usedShare(user: Partial<User>): number {
  const total = Number(user.transfer_enable) || 0;
  if (total <= 0) return 0;
  const used = (Number(user.upload_traffic) || 0) + (Number(user.download_traffic) || 0);
  return (used / total) * 100;
}

/** Whole days until expiry (negative once expired), or null for an account that never expires. */
export function daysLeft(user: Partial<User>, nowMs: number = Date.now()): number | null {
  const expires = user.expired_at;
  if (expires === undefined || expires === null || expires === 0) return null;
  return wholeDaysLeft(Number(expires), nowMs);
}

export function computeAlerts(
  user: User | null,
  expiringDays = 3,
  nowMs: number = Date.now(),
  t: (key: TextKey) => string = textNow,
  language: Language = languageNow(),
): Omit<AccountAlert, 'dismissed'>[] {
  if (!user) return [];
  const out: Omit<AccountAlert, 'dismissed'>[] = [];
  const share = usedShare(user);
  if (share >= 100) out.push({ type: 'traffic_exhausted', message: t('alert_traffic_exhausted') });
  else if (share >= 90)
    out.push({ type: 'traffic_90', message: fill(t('alert_traffic_90'), { percent: Math.round(share) }) });
  const days = daysLeft(user, nowMs);
  if (days !== null) {
    if (days < 0) out.push({ type: 'expired', message: t('alert_expired') });
    else if (days <= expiringDays)
      out.push({ type: 'expiring_soon', message: countText(language, t('alert_expiring'), days) });
  }
  return out;
}

export interface SubscriptionAlerts {
  alerts: AccountAlert[];
  dismissAlert(type: AlertType): void;
  clearAlerts(): void;
}

export function useSubscriptionAlerts(user: User | null, options: { expiringDays?: number } = {}): SubscriptionAlerts {
  const expiringDays = options.expiringDays ?? 3;
  // The lines are written in the language on screen, and again when it changes.
  const { t, language } = useLanguage();
  const [dismissed, setDismissed] = useState<ReadonlySet<AlertType>>(() => new Set());
  const [cleared, setCleared] = useState<User | null | undefined>(undefined);

  const alerts = useMemo(() => {
    // After clearAlerts the list stays empty until the next account record.
    if (cleared !== undefined && cleared === user) return [];
    return computeAlerts(user, expiringDays, Date.now(), t, language).map((a) => ({
      ...a,
      dismissed: dismissed.has(a.type),
    }));
  }, [user, expiringDays, dismissed, cleared, t, language]);

  const dismissAlert = useCallback((type: AlertType) => {
    setDismissed((set) => (set.has(type) ? set : new Set([...set, type])));
  }, []);

  const clearAlerts = useCallback(() => {
    setDismissed(new Set());
    setCleared(user);
  }, [user]);

  return { alerts, dismissAlert, clearAlerts };
}
