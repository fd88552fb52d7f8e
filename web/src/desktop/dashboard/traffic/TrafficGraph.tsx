import { memo, useEffect, useRef, useState } from 'react';
import { ArrowDown, ArrowUp } from 'lucide-react';
import { invoke } from '../../../ipc';
import { useLanguage } from '../../../boot/i18n/LanguageProvider';
import { useEvent } from '../../../shared/hooks/useEvent';
import { acquireTrafficEmitter, stopTrafficEmitterIfIdle } from '../../../shared/hooks/useTrafficStream';
import { getWindowVisible, useWindowVisibility } from '../../../shared/hooks/useWindowVisibility';
import TrafficChart from './TrafficChart';
import {
  INITIAL_MAX,
  chartTop,
  ZERO,
  emptySamples,
  nextMax,
  proxySpeeds,
  withSample,
  type ConnectionTotals,
  type Sample,
  type Speeds,
  type Totals,
} from './model';

export type TrafficMode = 'all' | 'proxy';

interface TrafficPayload {
  upload_speed?: unknown;
  download_speed?: unknown;
}

/** Live speeds and the last 120 samples while connected; flat and quiet otherwise. */
export function TrafficGraph({ isConnected }: { isConnected: boolean }) {
  const [samples, setSamples] = useState<Sample[]>(emptySamples);
  const [speeds, setSpeeds] = useState<Speeds>(ZERO);
  // The decaying maximum moves on every event; only the range it gives the chart is state, so a
  // quiet connection's events re-render nothing.
  const maxRef = useRef(INITIAL_MAX);
  const [max, setMax] = useState(INITIAL_MAX);
  const [mode, setMode] = useState<TrafficMode>('all');
  const [listening, setListening] = useState(false);

  // A hidden window gives the emitter back (the native loop stops polling the core when nobody
  // holds it); the graph keeps its samples and picks up again when the window shows.
  const { isVisible } = useWindowVisibility();
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const lastAll = useRef<Speeds>(ZERO);
  const lastProxy = useRef<Speeds>(ZERO);
  const totals = useRef<Totals>(new Map());
  const live = useRef(false);

  useEffect(() => {
    if (!isConnected) {
      stopTrafficEmitterIfIdle();
      setSamples(emptySamples());
      setSpeeds(ZERO);
      setMax(INITIAL_MAX);
      maxRef.current = INITIAL_MAX;
      lastAll.current = ZERO;
      lastProxy.current = ZERO;
      totals.current = new Map();
      return;
    }
    if (!isVisible) return;
    live.current = true;
    // The emitter is shared with other screens: held here, stopped by whichever lets go last.
    const release = acquireTrafficEmitter();
    release.started.then((ok) => ok && live.current && setListening(true));
    return () => {
      live.current = false;
      setListening(false);
      release();
    };
  }, [isConnected, isVisible]);

  const show = (pair: Speeds) => {
    setSpeeds((cur) => (cur.upload === pair.upload && cur.download === pair.download ? cur : pair));
    setSamples((s) => withSample(s, pair, Date.now()));
    const next = nextMax(maxRef.current, pair);
    maxRef.current = next;
    setMax((m) => (chartTop(m) === chartTop(next) ? m : next));
  };

  useEvent<TrafficPayload>(listening ? 'traffic-update' : null, (payload) => {
    if (!live.current || !getWindowVisible()) return;
    const all = {
      upload: (Number(payload?.upload_speed) || 0) / 1024,
      download: (Number(payload?.download_speed) || 0) / 1024,
    };
    lastAll.current = all;
    if (modeRef.current === 'all') {
      show(all);
      return;
    }
    (invoke('get_connections') as Promise<{ connections?: ConnectionTotals[] | null }>).then(
      (answer) => {
        const { speeds: pair, totals: next } = proxySpeeds(answer?.connections, totals.current);
        totals.current = next;
        lastProxy.current = pair;
        if (live.current) show(pair);
      },
      () => {
        if (live.current) show(lastProxy.current);
      },
    );
  });

  const switchMode = () => {
    const next: TrafficMode = mode === 'all' ? 'proxy' : 'all';
    setMode(next);
    setSamples(emptySamples());
    setMax(INITIAL_MAX);
    maxRef.current = INITIAL_MAX;
    setSpeeds(next === 'all' ? lastAll.current : lastProxy.current);
  };

  return (
    <div className="flex h-full min-w-0 flex-1 flex-col gap-1" data-testid="traffic-graph">
      <TrafficStats upload={speeds.upload} download={speeds.download} mode={mode} onModeChange={switchMode} />
      <div className="min-h-0 flex-1">
        <TrafficChart samples={samples} max={max} />
      </div>
    </div>
  );
}

export const TrafficStats = memo(function TrafficStats({
  upload,
  download,
  mode,
  onModeChange,
}: {
  upload: number;
  download: number;
  mode: TrafficMode;
  onModeChange(): void;
}) {
  const { t } = useLanguage();
  return (
    <div className="flex items-center gap-2 text-xs whitespace-nowrap">
      <span className="shrink-0 text-muted-foreground">{t('live_traffic')}</span>
      <button
        type="button"
        onClick={onModeChange}
        title={mode === 'all' ? t('traffic_mode_to_proxy') : t('traffic_mode_to_all')}
        className={`shrink-0 rounded border border-border px-1.5 py-0.5 text-[11px] hover:bg-foreground/5 ${mode === 'proxy' ? 'text-primary' : 'text-muted-foreground'}`}
        data-testid="traffic-mode"
      >
        {mode === 'all' ? t('all') : t('traffic_mode_proxy')}
      </button>
      <span className="ml-auto flex min-w-0 items-center gap-0.5 tabular-nums" data-testid="traffic-down">
        <ArrowDown className="h-3 w-3 text-accent" />
        {Math.round(download)} KB/s
      </span>
      <span className="flex min-w-0 items-center gap-0.5 tabular-nums" data-testid="traffic-up">
        <ArrowUp className="h-3 w-3 text-primary" />
        {Math.round(upload)} KB/s
      </span>
    </div>
  );
});
