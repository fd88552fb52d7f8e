import { useEffect, useState } from 'react';
import { Radio, ShieldCheck } from 'lucide-react';
import { invoke } from '../../ipc';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { tunState } from '../../shared/lib/tunState';
import { mapBackendError } from '../../shared/toast/mapBackendError';
import { useOptionalToast } from '../../shared/toast/ToastProvider';
import type { TextKey } from '../../boot/i18n/texts';

export type ProxyMode = 'rule' | 'global' | 'direct';

export const proxyModeOptions: ReadonlyArray<{ value: ProxyMode; label: TextKey; description: TextKey }> = [
  { value: 'rule', label: 'mode_rule', description: 'mode_rule_desc' },
  { value: 'global', label: 'mode_global', description: 'mode_global_desc' },
  { value: 'direct', label: 'mode_direct', description: 'mode_direct_desc' },
];

/** TUN mode and the core's proxy mode, applied at once; the panel shows only confirmed states. */
export default function AdvancedPanel() {
  const { t } = useLanguage();
  const [tun, setTun] = useState(false);
  const [tunBusy, setTunBusy] = useState(false);
  const [mode, setMode] = useState<ProxyMode>('rule');
  const [modeBusy, setModeBusy] = useState(false);
  const toast = useOptionalToast();

  useEffect(() => {
    let live = true;
    Promise.all([invoke('get_tun_status') as Promise<boolean>, invoke('get_proxy_mode') as Promise<string>]).then(
      ([tunOn, current]) => {
        if (!live) return;
        setTun(tunOn === true);
        tunState.set(tunOn === true);
        if (proxyModeOptions.some((o) => o.value === current)) setMode(current as ProxyMode);
      },
      () => {
        /* the core may not run yet: keep the initial look */
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const toggleTun = async () => {
    if (tunBusy) return;
    setTunBusy(true);
    const next = !tun;
    try {
      await invoke('toggle_tun_mode', { enable: next });
      setTun(next);
      tunState.set(next);
    } catch (err) {
      // A refused elevation or a failed reload leaves the switch as it was, and says why.
      const why = mapBackendError(err).description;
      toast?.addToast(
        why
          ? { type: 'error', title: t('tun_switch_failed'), description: why }
          : { type: 'error', title: t('tun_switch_failed') },
      );
    } finally {
      setTunBusy(false);
    }
  };

  const chooseMode = async (value: ProxyMode) => {
    if (modeBusy) return;
    setModeBusy(true);
    try {
      await invoke('set_proxy_mode', { mode: value });
      setMode(value);
    } catch {
      /* unchanged */
    } finally {
      setModeBusy(false);
    }
  };

  const described = proxyModeOptions.find((o) => o.value === mode)?.description;
  const description = described ? t(described) : '';

  return (
    <div className="flex flex-col gap-3" data-testid="advanced-panel">
      <div className="flex items-center gap-3 rounded-xl border border-border/60 bg-card/60 p-3">
        <div
          className={`flex h-9 w-9 shrink-0 items-center justify-center rounded-lg ${tun ? 'bg-accent/20 text-accent' : 'bg-muted text-muted-foreground'}`}
        >
          <ShieldCheck className="h-5 w-5" />
        </div>
        <div className="min-w-0 flex-1">
          <div className="text-sm font-medium">{t('tun_mode')}</div>
          <div className="text-[11px] leading-tight text-muted-foreground">{t('tun_mode_desc')}</div>
        </div>
        <button
          type="button"
          role="switch"
          aria-checked={tun}
          aria-label={t('tun_mode')}
          disabled={tunBusy}
          onClick={() => void toggleTun()}
          data-testid="tun-switch"
          className={`relative h-5 w-9 shrink-0 rounded-full transition-colors disabled:opacity-50 ${tun ? 'bg-accent' : 'bg-muted-foreground/30'}`}
        >
          <span
            className={`absolute top-0.5 h-4 w-4 rounded-full bg-white shadow transition-all ${tun ? 'left-[18px]' : 'left-0.5'}`}
          />
        </button>
      </div>

      <div className="flex flex-col gap-3 rounded-xl border border-border/60 bg-card/60 p-3">
        <div className="flex items-center gap-2 text-sm font-medium">
          <Radio className="h-4 w-4 text-primary" />
          {t('proxy_mode')}
        </div>
        <div className="grid grid-cols-3 gap-1.5">
          {proxyModeOptions.map((o) => (
            <button
              key={o.value}
              type="button"
              disabled={modeBusy}
              aria-pressed={mode === o.value}
              onClick={() => void chooseMode(o.value)}
              data-testid={`mode-${o.value}`}
              className={`rounded-lg border px-0.5 py-2 text-[11px] leading-tight transition-colors disabled:opacity-50 ${
                mode === o.value
                  ? 'border-primary bg-primary/15 text-foreground'
                  : 'border-border text-muted-foreground hover:text-foreground'
              }`}
            >
              {t(o.label)}
            </button>
          ))}
        </div>
        <div className="text-center text-[11px] text-muted-foreground" data-testid="mode-description">
          {description}
        </div>
      </div>
    </div>
  );
}
