import { useCallback, useRef, useState } from 'react';
import { ArrowDown, ArrowLeft, ArrowUp, Globe } from 'lucide-react';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { FlagIcon } from '../../shared/components/FlagIcon';
import { SpeedChart, type SpeedSeries } from '../../shared/components/SpeedChart';
import { useTrafficStream, type TrafficUpdate } from '../../shared/hooks/useTrafficStream';
import type { IpInfo, LocationRecord } from '../../shared/lib/location';
import type { NodeRecord } from '../../shared/SubscriptionProvider';
import { formatDuration, formatSpeed, maskIp } from './compactFormat';
import { useElapsedSeconds } from '../dashboard/useElapsedSeconds';
import { slideDown, useSlideUp } from './slide';
import { useEscape } from '../../shared/hooks/useEscape';

export const SPEED_WINDOW = 60;

const DETAIL_SERIES: readonly SpeedSeries[] = [
  { key: 'download', color: '#4ade80', fillOpacity: 0.45 },
  { key: 'upload', color: '#a855f7', fillOpacity: 0.45 },
];

/** The top of the chart: the highest speed in view, rounded up to a round figure (1 when quiet). */
function chartTop(samples: readonly SpeedSample[]): number {
  let peak = 0;
  for (const s of samples) peak = Math.max(peak, s.upload, s.download);
  if (peak <= 0) return 1;
  const step = 10 ** Math.floor(Math.log10(peak));
  return Math.ceil(peak / step) * step;
}

export interface SpeedSample {
  time: number;
  upload: number;
  download: number;
}

export interface ConnectionDetailsPanelProps {
  onClose(): void;
  /** When the connection was made (Date.now()), or null. */
  connectedAt: number | null;
  realIp: IpInfo | null;
  proxyIp: IpInfo | null;
  activeLocation: LocationRecord | null;
  activeNode: NodeRecord | null;
  isConnected: boolean;
}

function emptyWindow(): SpeedSample[] {
  return Array.from({ length: SPEED_WINDOW }, (_, i) => ({ time: i, upload: 0, download: 0 }));
}

/** The live connection sheet of the compact dashboard: addresses, speeds and the session's figures. */
export default function ConnectionDetailsPanel({
  onClose,
  connectedAt,
  realIp,
  proxyIp,
  activeLocation,
  activeNode,
  isConnected,
}: ConnectionDetailsPanelProps) {
  const { t } = useLanguage();
  const connectionTime = useElapsedSeconds(connectedAt);
  const [speed, setSpeed] = useState({ upload: 0, download: 0 });
  const [samples, setSamples] = useState<SpeedSample[]>(emptyWindow);

  const onUpdate = useCallback((u: TrafficUpdate) => {
    const upload = Number(u?.upload_speed) || 0;
    const download = Number(u?.download_speed) || 0;
    setSpeed({ upload, download });
    setSamples((prev) => [...prev.slice(1), { time: Date.now(), upload: upload / 1024, download: download / 1024 }]);
  }, []);
  // Holding the shared emitter: the last screen that lets go of it stops it.
  useTrafficStream(onUpdate);

  const row = (label: string, value: string, testId?: string) => (
    <div className="flex items-center justify-between gap-3 py-2.5 text-sm">
      <span className="text-muted-foreground">{label}</span>
      <span className="truncate text-right font-medium text-foreground" title={value} data-testid={testId}>
        {value}
      </span>
    </div>
  );

  const sheet = useRef<HTMLDivElement>(null);
  useSlideUp(sheet);
  const close = () => slideDown(sheet.current, onClose);
  useEscape(close);

  return (
    <div
      ref={sheet}
      className="fixed inset-0 z-50 flex flex-col bg-background"
      data-testid="connection-details"
      data-overlay
    >
      <div className="safe-area-top flex h-14 shrink-0 items-center gap-2 border-b border-border/60 px-3">
        <button
          type="button"
          aria-label={t('back')}
          onClick={close}
          className="rounded-md p-2 text-muted-foreground hover:bg-white/5 hover:text-foreground"
        >
          <ArrowLeft className="h-5 w-5" />
        </button>
        <h2 className="text-base font-semibold">{t('connection_details')}</h2>
      </div>

      <div className="min-h-0 flex-1 space-y-3 overflow-y-auto p-4 scrollbar-thin">
        <div className="flex items-center gap-3 rounded-xl border border-border/60 bg-card/60 p-3">
          {activeLocation && activeLocation.flagCode && activeLocation.id !== 'auto' ? (
            <FlagIcon code={activeLocation.flagCode} size={36} />
          ) : (
            <span className="flex h-9 w-9 items-center justify-center rounded-full bg-muted">
              <Globe className="h-5 w-5 text-muted-foreground" />
            </span>
          )}
          <div className="min-w-0 flex-1">
            <div className="leading-tight font-semibold break-words">
              {activeLocation?.country ?? t('no_server_selected')}
            </div>
            {activeNode && (
              <div className="truncate text-xs text-muted-foreground" title={activeNode.name} data-verbatim>
                {activeNode.name}
              </div>
            )}
          </div>
          {isConnected ? (
            <span className="inline-flex items-center gap-1.5 rounded-full bg-green-500/15 px-2.5 py-1 text-xs font-medium text-green-500">
              <span className="motion-decor h-1.5 w-1.5 animate-pulse rounded-full bg-green-500" />
              {t('connected_status')}
            </span>
          ) : (
            <span className="rounded-full bg-muted px-2.5 py-1 text-xs text-muted-foreground">
              {t('disconnected_status')}
            </span>
          )}
        </div>

        <div className="grid grid-cols-2 gap-3 rounded-xl border border-border/60 bg-card/60 p-3 text-sm">
          <div className="min-w-0">
            <div className="text-xs text-muted-foreground">{t('local_ip')}</div>
            <div className="truncate font-mono" data-testid="local-ip">
              {realIp?.ip ? maskIp(realIp.ip) : '...'}
            </div>
          </div>
          <div className="min-w-0">
            <div className="text-xs text-muted-foreground">{t('vpn_ip')}</div>
            <div className="truncate font-mono">{proxyIp?.ip || t('fetching')}</div>
          </div>
        </div>

        <div className="rounded-xl border border-border/60 bg-card/60 p-3">
          <div className="mb-2 text-xs font-medium text-muted-foreground">{t('realtime_speed')}</div>
          <div className="mb-2 grid grid-cols-2 gap-3">
            <div>
              <div className="flex items-center gap-1 text-xs text-muted-foreground">
                <ArrowDown className="h-3.5 w-3.5 text-green-400" aria-hidden />
                {t('download')}
              </div>
              <div className="text-lg font-semibold tabular-nums" data-testid="download-speed">
                {formatSpeed(speed.download)}
              </div>
            </div>
            <div>
              <div className="flex items-center gap-1 text-xs text-muted-foreground">
                <ArrowUp className="h-3.5 w-3.5 text-purple-500" aria-hidden />
                {t('upload')}
              </div>
              <div className="text-lg font-semibold tabular-nums">{formatSpeed(speed.upload)}</div>
            </div>
          </div>
          <div className="h-28 w-full">
            <SpeedChart samples={samples} top={chartTop(samples)} series={DETAIL_SERIES} strokeWidth={2} />
          </div>
        </div>

        <div className="divide-y divide-border/40 rounded-xl border border-border/60 bg-card/60 px-3">
          {row(t('connection_duration'), formatDuration(connectionTime, t), 'connection-duration')}
          {row(t('location'), activeLocation?.country || '-')}
          {row(t('city_node'), proxyIp?.city || activeLocation?.id || '-')}
          {row(t('server'), activeNode?.name || '-')}
          {row(t('encryption_protocol'), activeNode?.protocol ? String(activeNode.protocol).toUpperCase() : '-')}
        </div>
      </div>
    </div>
  );
}
