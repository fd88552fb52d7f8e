import { wholeDaysLeft } from '../../shared/lib/format';
// Figures of the compact screens.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

/** A size with two decimals in the largest 1024-based unit that fits (TB at most). */
export function formatSize(bytes: number | null | undefined): string {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  const unit = Math.min(UNITS.length - 1, Math.max(0, Math.floor(Math.log(n) / Math.log(1024))));
  return `${(n / 1024 ** unit).toFixed(2)} ${UNITS[unit]}`;
}

/** A speed in bytes per second. */
export function formatSpeed(bytesPerSecond: number): string {
  const n = Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0;
  if (n < 1024) return `${Math.round(n)} B/s`;
  if (n < 1_048_576) return `${(n / 1024).toFixed(1)} kB/s`;
  return `${(n / 1_048_576).toFixed(1)} MB/s`;
}

/** An address with its last two dot-separated numbers hidden; anything else as it is. */
export function maskIp(ip: string): string {
  const m = /^(.*)\.(\d+)\.(\d+)$/.exec(ip);
  return m ? `${m[1]}.**.***` : ip;
}

export interface UsageFigures {
  used: number;
  total: number;
  remaining: number;
  share: number;
}

export function usageOf(
  user: { upload_traffic?: number | null; download_traffic?: number | null; transfer_enable?: number | null } | null,
): UsageFigures {
  const used = (user?.upload_traffic ?? 0) + (user?.download_traffic ?? 0);
  const total = user?.transfer_enable ?? 0;
  return {
    used,
    total,
    remaining: Math.max(0, total - used),
    share: total > 0 ? Math.min(100, (used / total) * 100) : 0,
  };
}

/** Whole days left until an expiry in Unix seconds; "∞" without one. */
export function daysLeft(expiredAt: number | null | undefined, nowMs: number = Date.now()): string {
  if (expiredAt === null || expiredAt === undefined) return '∞';
  return String(Math.max(0, wholeDaysLeft(expiredAt, nowMs)));
}

export function shareBarClass(share: number): string {
  if (share > 90) return 'bg-destructive';
  if (share > 70) return 'bg-yellow-500';
  return 'bg-accent';
}

/** Time connected: "1 h 2 m" style with hours, else minutes and seconds. */
export function formatDuration(seconds: number, t: (key: 'hours' | 'minutes' | 'seconds') => string): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h} ${t('hours')} ${m} ${t('minutes')}`;
  return `${m} ${t('minutes')} ${s % 60} ${t('seconds')}`;
}
