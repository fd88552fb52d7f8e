import { Suspense, useEffect, useRef } from 'react';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { formatConnectionTime, type ConnectionControls } from './types';
import { TrafficGraph } from './traffic/TrafficGraph';
import { useElapsedText } from './useElapsedSeconds';
import { wakeMotion } from '../../shared/motion';
import { useTunProtection } from '../../shared/lib/tunState';

type StripProps = Pick<ConnectionControls, 'state' | 'location' | 'node' | 'connectedAt' | 'realIp' | 'proxyIp'>;

function Value({ label, value, title }: { label: string; value: string | null | undefined; title?: string }) {
  return (
    <div className="min-w-0">
      <div className="text-[10px] tracking-wide text-muted-foreground uppercase">{label}</div>
      <div className="truncate text-sm font-medium tabular-nums" title={title}>
        {value || '...'}
      </div>
    </div>
  );
}

/**
 * The strip's box. Its size never depends on what it holds, so it is contained: the timer's text
 * changing every second then lays out and repaints the strip alone. Without it, each tick laid out
 * the window's whole column and repainted the map behind it, a full-size software repaint a second.
 */
const STRIP = 'flex h-[120px] shrink-0 items-center border-t border-border/60 bg-card/50 px-6 [contain:strict]';

/** The connection timer: the only part of the strip that changes every second. */
function ConnectionTimer({ since }: { since: number | null }) {
  const text = useRef<HTMLDivElement>(null);
  useElapsedText(text, since, formatConnectionTime);
  return <div ref={text} className="font-mono text-lg tabular-nums" data-testid="connection-timer" />;
}

/** The pulsing "protected" dot: pulses for a few seconds when it appears, then rests. */
function PulseDot() {
  useEffect(wakeMotion, []);
  return <span className="h-2 w-2 rounded-full bg-accent animate-pulse-dot" />;
}

/** The bottom strip: protection state, addresses, the timer and, while connected, the live graph. */
export function StatusStrip({ state, location, node, connectedAt, realIp, proxyIp }: StripProps) {
  const { t } = useLanguage();
  // With TUN on, the core carries all traffic whether or not the system proxy is switched on.
  const tun = useTunProtection();
  if (state === 'disconnected') {
    return (
      <div
        className={`${STRIP} gap-6`}
        data-testid="status-strip"
        data-state={state}
        data-protection={tun ? 'tun' : 'none'}
      >
        <div className="flex min-w-0 flex-1 flex-col gap-1">
          {tun ? (
            <div className="flex items-center gap-2 text-sm font-semibold text-accent">
              <PulseDot />
              {t('protected_tun')}
            </div>
          ) : (
            <div className="flex items-center gap-2 text-sm font-semibold text-destructive">
              <span className="h-2 w-2 rounded-full bg-destructive" />
              {t('unprotected')}
            </div>
          )}
          <div className="line-clamp-2 text-xs text-muted-foreground">
            • {tun ? t('tun_protects_all') : t('encrypt_activity')}
          </div>
        </div>
        <div className="grid w-[360px] shrink-0 grid-cols-3 gap-4">
          <Value label={t('your_ip')} value={realIp?.ip} />
          <Value label={t('country')} value={realIp?.country || realIp?.countryCode} />
          <Value label={t('provider')} value={realIp?.isp} title={realIp?.isp} />
        </div>
      </div>
    );
  }
  return (
    <div
      className={`${STRIP} gap-4`}
      data-testid="status-strip"
      data-state={state}
      data-protection={tun ? 'tun' : 'proxy'}
    >
      <div className="flex shrink-0 flex-col gap-1">
        <div className="flex items-center gap-2 text-sm font-semibold text-accent">
          <PulseDot />
          {tun ? t('protected_tun') : t('protected')}
        </div>
        <ConnectionTimer since={connectedAt} />
      </div>
      <div className="grid w-[290px] shrink-0 grid-cols-[minmax(0,1.4fr)_minmax(0,1fr)_minmax(0,0.8fr)] gap-3">
        <Value label={t('vpn_ip')} value={proxyIp?.ip} />
        <Value label={t('country')} value={proxyIp?.country || proxyIp?.countryCode || location?.country} />
        <Value label={t('protocol')} value={node ? (node.protocol ?? '').toUpperCase() : 'Auto'} />
      </div>
      <div className="h-full min-w-0 flex-1 py-3">
        <Suspense fallback={null}>
          <TrafficGraph isConnected={state === 'connected'} />
        </Suspense>
      </div>
    </div>
  );
}
