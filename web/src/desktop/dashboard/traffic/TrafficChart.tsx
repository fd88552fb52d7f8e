import { memo } from 'react';
import { SpeedChart, type SpeedSeries } from '../../../shared/components/SpeedChart';
import { chartTop, type Sample } from './model';

const SERIES: readonly SpeedSeries[] = [
  { key: 'download', color: '#10b981', fillOpacity: 0.4 },
  { key: 'upload', color: '#6d4aff', fillOpacity: 0.4 },
];

/** Two area series over the last 120 samples; no axes, grid, tooltip or animation. */
function TrafficChart({ samples, max }: { samples: Sample[]; max: number }) {
  return (
    <div className="relative h-full w-full" data-testid="traffic-chart">
      <div className="pointer-events-none absolute inset-0 flex flex-col justify-between">
        <div className="border-t border-border/60" />
        <div className="border-t border-border/60" />
        <div className="border-t border-border/60" />
      </div>
      <SpeedChart samples={samples} top={chartTop(max)} series={SERIES} />
    </div>
  );
}

// The decaying maximum changes on every event; the chart only sees it through its vertical range.
export default memo(
  TrafficChart,
  (before, after) => before.samples === after.samples && chartTop(before.max) === chartTop(after.max),
);
