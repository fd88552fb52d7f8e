// The live traffic graph's numbers: a fixed window of 120 samples, a slowly decaying maximum for
// the vertical range, and the proxy-only speeds worked out from connection totals.

export const SAMPLE_COUNT = 120;
export const INITIAL_MAX = 100;
/** The core pushes traffic events every 500 ms: an increase over one interval times two is per second. */
export const EVENTS_PER_SECOND = 2;

export interface Sample {
  time: number;
  upload: number;
  download: number;
}

export interface Speeds {
  upload: number;
  download: number;
}

export const ZERO: Speeds = Object.freeze({ upload: 0, download: 0 });

export function emptySamples(): Sample[] {
  return Array.from({ length: SAMPLE_COUNT }, (_, i) => ({ time: i, upload: 0, download: 0 }));
}

export function pushSample(samples: Sample[], speeds: Speeds, now: number): Sample[] {
  const next = samples.slice(1);
  next.push({ time: now, upload: speeds.upload, download: speeds.download });
  return next;
}

/**
 * The window after one more sample, or the same array when the picture would not change: every
 * sample already shows these speeds (a quiet connection sends zeros twice a second, and redrawing
 * an unchanged chart is wasted work).
 */
export function withSample(samples: Sample[], speeds: Speeds, now: number): Sample[] {
  if (samples.every((s) => s.upload === speeds.upload && s.download === speeds.download)) return samples;
  return pushSample(samples, speeds, now);
}

export function nextMax(previous: number, speeds: Speeds): number {
  return Math.max(previous * 0.99, Math.max(speeds.upload, speeds.download));
}

export function chartTop(max: number): number {
  return Math.max(100, max * 2);
}

export interface ConnectionTotals {
  id?: unknown;
  chains?: unknown;
  upload?: unknown;
  download?: unknown;
}

export type Totals = Map<string, { upload: number; download: number }>;

/**
 * Proxied speeds in KB/s from two successive connection listings. Connections without a chain or
 * through the direct policy never count; a total that went down counts as no increase.
 */
export function proxySpeeds(
  connections: ConnectionTotals[] | null | undefined,
  previous: Totals,
): { speeds: Speeds; totals: Totals } {
  const totals: Totals = new Map();
  let up = 0;
  let down = 0;
  for (const c of connections ?? []) {
    if (!c || typeof c.id !== 'string') continue;
    const chains = Array.isArray(c.chains) ? c.chains : [];
    if (chains.length === 0 || chains.some((x) => typeof x === 'string' && x.toUpperCase() === 'DIRECT')) continue;
    const upload = Number(c.upload) || 0;
    const download = Number(c.download) || 0;
    totals.set(c.id, { upload, download });
    const before = previous.get(c.id);
    if (before) {
      up += Math.max(0, upload - before.upload);
      down += Math.max(0, download - before.download);
    }
  }
  return { speeds: { upload: (up / 1024) * EVENTS_PER_SECOND, download: (down / 1024) * EVENTS_PER_SECOND }, totals };
}
