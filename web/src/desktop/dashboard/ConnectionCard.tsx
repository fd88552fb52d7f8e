import { useEffect, useRef, useState } from 'react';
import { Info, Loader2, Power } from 'lucide-react';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { Button } from '../../shared/components/Button';
import { FlagIcon } from '../../shared/components/FlagIcon';
import { resolveDisplayLocation } from '../../shared/lib/location';
import type { ConnectionControls } from './types';

type CardProps = Pick<
  ConnectionControls,
  'state' | 'location' | 'node' | 'availableCountries' | 'proxyIp' | 'connect' | 'disconnect'
> & {
  /** Optional action of the connected face's "change server" button. */
  onChangeServer?(): void;
};

function Flag({ code, size }: { code: string | null; size: number }) {
  if (!code) {
    return (
      <span
        className="inline-flex items-center justify-center"
        style={{ width: size, height: size, fontSize: size * 0.8 }}
        data-flag="none"
      >
        🌐
      </span>
    );
  }
  return <FlagIcon code={code} size={size} />;
}

/** The card in the middle of the screen: one face per connection state. */
export function ConnectionCard({
  state,
  location,
  node,
  availableCountries,
  proxyIp,
  connect,
  disconnect,
  onChangeServer,
}: CardProps) {
  const { t } = useLanguage();
  const [tipOpen, setTipOpen] = useState(false);
  const [hover, setHover] = useState(false);
  const faceRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    faceRef.current?.animate?.(
      [
        { opacity: 0, transform: 'translateY(6px) scale(0.98)' },
        { opacity: 1, transform: 'none' },
      ],
      { duration: 220, easing: 'ease-out' },
    );
  }, [state]);

  const isAuto = !location || location.id === 'auto';
  const title = !isAuto ? (node ? node.name : `${location!.country} ${t('fastest_server')}`) : t('fastest_server');
  const flagCode = !isAuto ? location!.flagCode || location!.id : (availableCountries[0] ?? null);
  const display = resolveDisplayLocation(location, proxyIp);

  let face;
  if (state === 'connected' && display) {
    face = (
      <>
        <div className="flex items-center gap-4">
          <Flag code={display.flagCode || display.id} size={36} />
          <div className="min-w-0 flex-1">
            <div className="truncate text-lg font-semibold" data-testid="card-title">
              {title}
            </div>
            <div className="truncate text-sm text-accent" data-testid="card-country">
              {display.country}
            </div>
          </div>
        </div>
        <div className="flex gap-3">
          <Button variant="secondary" className="flex-1" onClick={onChangeServer} disabled={!onChangeServer}>
            {t('change_server')}
          </Button>
          <Button
            variant="destructive"
            className="flex-1 hover:text-destructive"
            onClick={() => void disconnect()}
            data-testid="disconnect"
          >
            <Power className="h-4 w-4" />
            {t('disconnect')}
          </Button>
        </div>
      </>
    );
  } else if (state === 'connecting' || state === 'connected') {
    face = (
      <>
        <div className="flex items-center gap-4">
          <Flag code={flagCode} size={36} />
          <div className="min-w-0 flex-1">
            <div className="truncate text-lg font-semibold" data-testid="card-title">
              {title}
            </div>
            <div className="text-sm text-muted-foreground">{t('assigning_ip')}</div>
          </div>
        </div>
        {/* Cancelling abandons the running connect: it never switches the system proxy on. */}
        <Button
          variant="secondary"
          size="lg"
          className="w-full rounded-full"
          onClick={() => void disconnect()}
          data-testid="cancel"
        >
          <Loader2 className="h-4 w-4 animate-spin" />
          {t('cancel')}
        </Button>
      </>
    );
  } else {
    const extra = availableCountries.length - 3;
    face = (
      <>
        <div className="flex items-center gap-4">
          <Flag code={flagCode} size={36} />
          <div className="min-w-0 flex-1">
            <div className="truncate text-lg font-semibold" data-testid="card-title">
              {title}
            </div>
            {isAuto && (
              <div className="relative mt-1 flex items-center gap-1.5 text-xs text-muted-foreground">
                <span>{t('auto_selected_from')}</span>
                {availableCountries.length === 0 ? (
                  <span>🌐</span>
                ) : (
                  <>
                    {availableCountries.slice(0, 3).map((c) => (
                      <FlagIcon key={c} code={c} size={16} />
                    ))}
                    {extra > 0 && <span>+{extra}</span>}
                  </>
                )}
                <button
                  type="button"
                  aria-label={t('latency_auto_hint')}
                  className="ml-1 text-muted-foreground hover:text-foreground"
                  onMouseEnter={() => setHover(true)}
                  onMouseLeave={() => setHover(false)}
                  onClick={() => setTipOpen((o) => !o)}
                >
                  <Info className="h-3.5 w-3.5" />
                </button>
                {(hover || tipOpen) && (
                  // Above the line, not over the Connect button below it.
                  <div
                    role="tooltip"
                    className="absolute bottom-6 left-0 z-10 max-w-[260px] rounded-md border border-border bg-popover px-2 py-1 text-[11px] text-popover-foreground shadow-lg"
                  >
                    {t('latency_auto_hint')}
                  </div>
                )}
              </div>
            )}
          </div>
        </div>
        <Button size="lg" className="w-full rounded-full" onClick={() => void connect()} data-testid="connect">
          <Power className="h-5 w-5" />
          {t('connect')}
        </Button>
      </>
    );
  }

  return (
    <div
      className="w-[480px] max-w-[calc(100%-2rem)] rounded-2xl border border-border bg-card/70 p-5 shadow-xl backdrop-blur-md"
      data-testid="connection-card"
      data-state={state}
    >
      <div ref={faceRef} className="flex flex-col gap-4">
        {face}
      </div>
    </div>
  );
}
