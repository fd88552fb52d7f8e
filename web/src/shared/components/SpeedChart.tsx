import { memo, useId } from 'react';

// Two filled speed curves drawn as plain SVG paths. The chart library it replaces kept a store,
// a resize observer and a tree of elements per series, and rebuilt them on every traffic event;
// here a new window of samples changes two path strings and nothing else, and an unchanged one
// changes nothing.

export interface SpeedPoint {
  upload: number;
  download: number;
}

export interface SpeedSeries {
  key: 'upload' | 'download';
  color: string;
  /** Opacity of the fill under the curve, at its top (it fades to nothing at the bottom). */
  fillOpacity: number;
}

/**
 * A monotone cubic through the points (x = index, y = value scaled to `top` over `height`): the
 * curve never overshoots between two samples, so a speed never shows below zero or above its peak.
 */
export function monotonePath(values: readonly number[], width: number, height: number, top: number): string {
  const n = values.length;
  if (n === 0) return '';
  const dx = n > 1 ? width / (n - 1) : 0;
  const ys = values.map((v) => height - (Math.min(Math.max(v, 0), top) / top) * height);
  const f = (v: number) => (Math.round(v * 100) / 100).toString();
  if (n === 1) return `M0,${f(ys[0])}`;
  // Tangents (Fritsch-Carlson): zero at a local extreme, else the harmonic mean of the slopes.
  const slopes = ys.slice(1).map((y, i) => (y - ys[i]) / dx);
  const tangents = ys.map((_, i) => {
    if (i === 0) return slopes[0];
    if (i === n - 1) return slopes[n - 2];
    const a = slopes[i - 1];
    const b = slopes[i];
    return a * b <= 0 ? 0 : (2 * a * b) / (a + b);
  });
  let d = `M0,${f(ys[0])}`;
  for (let i = 1; i < n; i++) {
    const x0 = (i - 1) * dx;
    const x1 = i * dx;
    if (ys[i] === ys[i - 1] && tangents[i] === 0 && tangents[i - 1] === 0) {
      d += `L${f(x1)},${f(ys[i])}`;
      continue;
    }
    d += `C${f(x0 + dx / 3)},${f(ys[i - 1] + (tangents[i - 1] * dx) / 3)},${f(x1 - dx / 3)},${f(ys[i] - (tangents[i] * dx) / 3)},${f(x1)},${f(ys[i])}`;
  }
  return d;
}

// The drawing's own units; the SVG stretches them over whatever box it is given.
const W = 1000;
const H = 100;

function SpeedChartImpl({
  samples,
  top,
  series,
  strokeWidth = 1.5,
}: {
  samples: readonly SpeedPoint[];
  /** The value drawn at the top edge. */
  top: number;
  series: readonly SpeedSeries[];
  strokeWidth?: number;
}) {
  const id = useId().replace(/:/g, '');
  const scale = top > 0 ? top : 1;
  return (
    <svg
      className="block h-full w-full overflow-visible"
      viewBox={`0 0 ${W} ${H}`}
      preserveAspectRatio="none"
      aria-hidden
      data-testid="speed-chart"
    >
      <defs>
        {series.map((s) => (
          <linearGradient key={s.key} id={`${id}-${s.key}`} x1="0" y1="0" x2="0" y2="1">
            <stop offset="5%" stopColor={s.color} stopOpacity={s.fillOpacity} />
            <stop offset="95%" stopColor={s.color} stopOpacity={0} />
          </linearGradient>
        ))}
      </defs>
      {series.map((s) => {
        const line = monotonePath(
          samples.map((p) => p[s.key]),
          W,
          H,
          scale,
        );
        return (
          <g key={s.key}>
            <path d={`${line}L${W},${H}L0,${H}Z`} fill={`url(#${id}-${s.key})`} stroke="none" />
            <path
              d={line}
              fill="none"
              stroke={s.color}
              strokeWidth={strokeWidth}
              vectorEffect="non-scaling-stroke"
              data-series={s.key}
            />
          </g>
        );
      })}
    </svg>
  );
}

export const SpeedChart = memo(SpeedChartImpl);
