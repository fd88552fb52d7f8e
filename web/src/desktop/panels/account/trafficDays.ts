import type { TrafficLog } from '../../../shared/lib/records';

export interface TrafficDay {
  date: string;
  label: string;
  upload: number;
  download: number;
  total: number;
}

/** Records summed per UTC calendar day, newest day first; the first record of a day names it. */
export function groupTrafficByDay(records: readonly TrafficLog[]): TrafficDay[] {
  const days = new Map<string, TrafficDay>();
  for (const r of records) {
    if (!r || typeof r.record_at !== 'number') continue;
    const at = new Date(r.record_at * 1000);
    const date = at.toISOString().slice(0, 10);
    const u = Number(r.u) || 0;
    const d = Number(r.d) || 0;
    let day = days.get(date);
    if (!day) {
      day = { date, label: `${at.getMonth() + 1}/${at.getDate()}`, upload: 0, download: 0, total: 0 };
      days.set(date, day);
    }
    day.upload += u;
    day.download += d;
    day.total += u + d;
  }
  return [...days.values()].sort((a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : 0));
}

export function trafficScale(days: readonly TrafficDay[]): number {
  const max = days.reduce((m, d) => Math.max(m, d.total), 0);
  return max > 0 ? max : 1;
}
