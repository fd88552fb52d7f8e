import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ArrowDown, ArrowUp, BarChart3, Sigma } from 'lucide-react';
import { invoke } from '../../ipc';
import { PlaceholderCards } from '../../shared/components/SidePanelFrame';
import { AccountPanelFrame } from './account/AccountPanelFrame';
import { useEvent } from '../../shared/hooks/useEvent';
import { formatBytes } from '../../shared/lib/format';
import type { CacheUpdated, TrafficLog } from '../../shared/lib/records';
import type { PanelProps } from '../views';
import { groupTrafficByDay, trafficScale } from './account/trafficDays';
import { useLanguage } from '../../boot/i18n/LanguageProvider';

/** The account's daily traffic as totals and bars. */
export default function TrafficLogPanel({ onClose }: Pick<PanelProps, 'onClose'> & Partial<PanelProps>) {
  const { t } = useLanguage();
  const [records, setRecords] = useState<TrafficLog[]>([]);
  const [loading, setLoading] = useState(true);
  const live = useRef(true);
  useEffect(() => {
    // Set again on every mount: strict mode unmounts and mounts each screen once at start.
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const list = await invoke('get_traffic_log');
      if (live.current && Array.isArray(list)) setRecords(list);
    } catch {
      /* keeps the records it had */
    } finally {
      if (live.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  useEvent<CacheUpdated>('cache_updated', (payload) => {
    if (payload?.key !== 'traffic_log' || !Array.isArray(payload.data)) return;
    setRecords(payload.data as TrafficLog[]);
    setLoading(false);
  });

  const days = useMemo(() => groupTrafficByDay(records), [records]);
  const scale = trafficScale(days);
  const sums = days.reduce((s, d) => ({ up: s.up + d.upload, down: s.down + d.download, total: s.total + d.total }), {
    up: 0,
    down: 0,
    total: 0,
  });

  return (
    <AccountPanelFrame
      open
      testId="panel-traffic-log"
      title={t('tile_traffic_log')}
      icon={<BarChart3 className="h-4 w-4 text-primary" />}
      onClose={onClose}
      onRefresh={() => void load()}
      loading={loading}
    >
      {loading && records.length === 0 ? (
        <PlaceholderCards count={4} />
      ) : (
        <div className="space-y-4 p-4">
          <div className="grid grid-cols-3 gap-2" data-testid="traffic-totals">
            {[
              { label: t('total_upload'), value: sums.up, Icon: ArrowUp, tint: 'text-sky-500' },
              { label: t('total_download'), value: sums.down, Icon: ArrowDown, tint: 'text-green-500' },
              { label: t('total_traffic'), value: sums.total, Icon: Sigma, tint: 'text-primary' },
            ].map(({ label, value, Icon, tint }) => (
              <div key={label} className="rounded-xl border border-border/60 bg-card/60 p-3">
                <Icon className={`mb-1 h-4 w-4 ${tint}`} />
                <p className="text-base font-semibold text-foreground">{formatBytes(value)}</p>
                <p className="text-xs text-muted-foreground">{label}</p>
              </div>
            ))}
          </div>
          {days.length === 0 ? (
            <p className="py-12 text-center text-sm text-muted-foreground">{t('no_traffic_logs')}</p>
          ) : (
            <ul className="space-y-2" data-testid="traffic-days">
              {days.map((d) => (
                <li
                  key={d.date}
                  className="rounded-xl border border-border/60 bg-card/60 p-3"
                  data-testid="traffic-day"
                >
                  <div className="mb-2 flex items-center justify-between text-xs">
                    <span className="text-foreground">
                      {d.date} <span className="text-muted-foreground">({d.label})</span>
                    </span>
                    <span className="font-medium text-foreground">{formatBytes(d.total)}</span>
                  </div>
                  {/* One grid for both lines: the label column is as wide as the longer word. */}
                  <div className="grid grid-cols-[auto_1fr_auto] items-center gap-x-2 text-[11px] text-muted-foreground">
                    {[
                      { label: t('upload'), value: d.upload, bar: 'bg-sky-500' },
                      { label: t('download'), value: d.download, bar: 'bg-green-500' },
                    ].map(({ label, value, bar }) => (
                      <div key={label} className="contents">
                        <span>{label}</span>
                        <div className="h-1.5 flex-1 overflow-hidden rounded-full bg-secondary">
                          <div
                            className={`h-full rounded-full ${bar}`}
                            style={{ width: `${(value / scale) * 100}%` }}
                            data-testid="traffic-bar"
                          />
                        </div>
                        <span className="w-20 text-right">{formatBytes(value)}</span>
                      </div>
                    ))}
                  </div>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </AccountPanelFrame>
  );
}
