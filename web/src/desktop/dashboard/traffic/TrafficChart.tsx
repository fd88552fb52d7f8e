import { memo } from 'react';
import { Area, AreaChart, ResponsiveContainer, YAxis } from 'recharts';
import { chartTop, type Sample } from './model';

const DOWNLOAD = '#10b981';
const UPLOAD = '#6d4aff';

/** Two area series over the last 120 samples; no axes, grid, tooltip or animation. */
function TrafficChart({ samples, max }: { samples: Sample[]; max: number }) {
  return (
    <div className="relative h-full w-full" data-testid="traffic-chart">
      <div className="pointer-events-none absolute inset-0 flex flex-col justify-between">
        <div className="border-t border-border/60" />
        <div className="border-t border-border/60" />
        <div className="border-t border-border/60" />
      </div>
      <ResponsiveContainer width="100%" height="100%" minWidth={0} minHeight={0}>
        <AreaChart data={samples} margin={{ top: 0, right: 0, bottom: 0, left: 0 }}>
          <defs>
            <linearGradient id="traffic-down" x1="0" y1="0" x2="0" y2="1">
              <stop offset="5%" stopColor={DOWNLOAD} stopOpacity={0.4} />
              <stop offset="95%" stopColor={DOWNLOAD} stopOpacity={0} />
            </linearGradient>
            <linearGradient id="traffic-up" x1="0" y1="0" x2="0" y2="1">
              <stop offset="5%" stopColor={UPLOAD} stopOpacity={0.4} />
              <stop offset="95%" stopColor={UPLOAD} stopOpacity={0} />
            </linearGradient>
          </defs>
          <YAxis hide domain={[0, chartTop(max)]} />
          <Area
            type="monotone"
            dataKey="download"
            stroke={DOWNLOAD}
            strokeWidth={1.5}
            fill="url(#traffic-down)"
            isAnimationActive={false}
            dot={false}
          />
          <Area
            type="monotone"
            dataKey="upload"
            stroke={UPLOAD}
            strokeWidth={1.5}
            fill="url(#traffic-up)"
            isAnimationActive={false}
            dot={false}
          />
        </AreaChart>
      </ResponsiveContainer>
    </div>
  );
}

// The decaying maximum changes on every event; the chart only sees it through its vertical range.
export default memo(
  TrafficChart,
  (before, after) => before.samples === after.samples && chartTop(before.max) === chartTop(after.max),
);
