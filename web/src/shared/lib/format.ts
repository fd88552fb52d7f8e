import type { Language } from '../../boot/i18n/languages';
import { countText } from '../../boot/i18n/words';
// Formatting helpers shared by the dashboards, the shop and the account panels.

const KB = 1024;
const MB = KB * 1024;
const GB = MB * 1024;
const TB = GB * 1024;

/** A byte count as B, KB, MB, GB or TB (two decimals above bytes). */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes)) return '0 B';
  if (bytes >= TB) return `${(bytes / TB).toFixed(2)} TB`;
  if (bytes >= GB) return `${(bytes / GB).toFixed(2)} GB`;
  if (bytes >= MB) return `${(bytes / MB).toFixed(2)} MB`;
  if (bytes >= KB) return `${(bytes / KB).toFixed(2)} KB`;
  return `${Math.trunc(bytes)} B`;
}

/** A plan's traffic allowance, given in GB. */
export function formatPlanTraffic(gb: number): string {
  if (gb >= 1024) return `${(gb / 1024).toFixed(2)} TB`;
  return `${gb} GB`;
}

/** A price in cents as yuan. */
export function formatPrice(cents: number): string {
  return `¥${(cents / 100).toFixed(2)}`;
}

/** A Unix time in seconds as local date and time, in the style of a locale (Chinese unless told). */
export function formatDateTime(unixSeconds: number, locale = 'zh-CN'): string {
  return new Date(unixSeconds * 1000).toLocaleString(locale);
}

/**
 * Whole days left until an expiry in Unix seconds, rounded down (negative once expired): the one
 * count every screen shows, so the home card, the settings and the alerts never disagree.
 */
export function wholeDaysLeft(expiredAt: number, nowMs: number = Date.now()): number {
  return Math.floor((expiredAt * 1000 - nowMs) / 86_400_000);
}

/** Time left until an expiry (Unix seconds) in the page's language; null means the plan never expires. */
export function formatTimeLeft(
  expiredAt: number | null | undefined,
  t: (key: 'never_expires' | 'expired' | 'days_count') => string,
  language: Language,
  nowMs: number = Date.now(),
): string {
  if (expiredAt === null || expiredAt === undefined) return t('never_expires');
  if (expiredAt * 1000 - nowMs < 0) return t('expired');
  return countText(language, t('days_count'), wholeDaysLeft(expiredAt, nowMs));
}
