import { useCallback, useEffect, useRef, useState } from 'react';
import { Check, Copy, Gift, Link2, Loader2, Plus, Users, Wallet, Coins } from 'lucide-react';
import { invoke } from '../../ipc';
import { Button } from '../../shared/components/Button';
import { PlaceholderCards } from '../../shared/components/SidePanelFrame';
import { AccountPanelFrame } from './account/AccountPanelFrame';
import { useEvent } from '../../shared/hooks/useEvent';
import { formatPrice } from '../../shared/lib/format';
import type { CacheUpdated, InviteData } from '../../shared/lib/records';
import { mapBackendError } from '../../shared/toast/mapBackendError';
import { useToast } from '../../shared/toast/ToastProvider';
import type { PanelProps } from '../views';
import { textNow, useLanguage } from '../../boot/i18n/LanguageProvider';
import { fill } from '../../boot/i18n/words';

export const COPIED_MS = 2_000;

/**
 * Where an invitation leads: the panel's own registration page with the code filled in. The page's
 * own origin is the application's internal address, which the invited person cannot open, so the
 * base is the panel's site (the origin of the panel address in use).
 */
export function inviteLink(base: string, code: string): string {
  return `${base.replace(/\/+$/, '')}/#/register?code=${encodeURIComponent(code)}`;
}

export function panelSiteBase(apiUrl: unknown): string | null {
  if (typeof apiUrl !== 'string' || apiUrl === '') return null;
  try {
    const url = new URL(apiUrl);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.origin : null;
  } catch {
    return null;
  }
}

/** V2Board marks a code it has not used yet with status 0 (and lists only those); 1 is used. */
export function inviteCodeAvailable(status: number): boolean {
  return status === 0;
}

/** The figures arrive as a record; the panel itself sends them as a five-number list. */
function normalise(data: InviteData): InviteData {
  const stat = data.stat as unknown;
  if (Array.isArray(stat)) {
    const [registered_users, valid_commission, pending_commission, commission_rate, available_commission] = stat.map(
      (n) => Number(n) || 0,
    );
    return {
      ...data,
      stat: { registered_users, valid_commission, pending_commission, commission_rate, available_commission },
    };
  }
  return data;
}

/** The referral programme: commission, figures and the account's invite codes. */
export default function InvitePanel({ onClose }: Pick<PanelProps, 'onClose'> & Partial<PanelProps>) {
  const { t } = useLanguage();
  const toast = useToast();
  const [data, setData] = useState<InviteData | null>(null);
  const [loading, setLoading] = useState(true);
  const [copied, setCopied] = useState<string | null>(null);
  const [generating, setGenerating] = useState(false);
  const [base, setBase] = useState<string>(() => window.location.origin);
  const generatingRef = useRef(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);
  useEffect(() => {
    // Set again on every mount: strict mode unmounts and mounts each screen once at start.
    live.current = true;
    return () => {
      live.current = false;
      if (copyTimer.current) clearTimeout(copyTimer.current);
    };
  }, []);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const answer = await invoke('get_invite_info');
      if (live.current && answer && typeof answer === 'object') setData(normalise(answer));
    } catch {
      /* keeps what was there */
    } finally {
      if (live.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
    invoke('get_current_api_url').then(
      (url) => {
        const site = panelSiteBase(url);
        if (site && live.current) setBase(site);
      },
      () => {},
    );
  }, [load]);

  useEvent<CacheUpdated>('cache_updated', (payload) => {
    if (payload?.key !== 'invite_info' || !payload.data || typeof payload.data !== 'object') return;
    setData(normalise(payload.data as InviteData));
    setLoading(false);
  });

  const copy = (text: string) => {
    navigator.clipboard?.writeText(text).catch(() => {});
    setCopied(text);
    if (copyTimer.current) clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => {
      if (live.current) setCopied(null);
    }, COPIED_MS);
  };

  const generate = async () => {
    if (generatingRef.current) return;
    generatingRef.current = true;
    setGenerating(true);
    try {
      await invoke('generate_invite_code');
      toast.success(textNow('invite_code_created'));
      void load();
    } catch (err) {
      toast.error(textNow('generate_failed'), mapBackendError(err).description);
    } finally {
      generatingRef.current = false;
      if (live.current) setGenerating(false);
    }
  };

  const stat = data?.stat;
  const codes = data?.codes ?? [];
  const generateButton = (
    <Button size="sm" onClick={() => void generate()} disabled={generating}>
      {generating ? <Loader2 className="h-4 w-4 animate-spin" /> : <Plus className="h-4 w-4" />}
      {t('generate_invite_code')}
    </Button>
  );

  return (
    <AccountPanelFrame
      open
      testId="panel-invite"
      title={t('my_invites')}
      icon={<Gift className="h-4 w-4 text-primary" />}
      onClose={onClose}
      onRefresh={() => void load()}
      loading={loading}
    >
      {loading && !data ? (
        <PlaceholderCards count={3} />
      ) : !data || !stat ? (
        <p className="py-16 text-center text-sm text-muted-foreground">{t('invite_load_failed')}</p>
      ) : (
        <div className="space-y-4 p-4" data-testid="invite-content">
          <div className="rounded-xl bg-gradient-to-br from-primary/25 to-accent/15 p-4">
            <p className="text-base font-semibold text-foreground">
              {t('invite_headline')
                .split(/(\{rate\})/)
                .map((part, i) =>
                  part === '{rate}' ? (
                    <span key={i} className="text-primary">
                      {stat.commission_rate}%
                    </span>
                  ) : (
                    part
                  ),
                )}
            </p>
            <p className="mt-1 text-xs text-muted-foreground">{t('invite_desc')}</p>
          </div>
          <div className="grid grid-cols-3 gap-2">
            {[
              { label: t('registered_users'), value: String(stat.registered_users), Icon: Users },
              { label: t('total_commission'), value: formatPrice(stat.valid_commission), Icon: Coins },
              { label: t('available_commission'), value: formatPrice(stat.available_commission), Icon: Wallet },
            ].map(({ label, value, Icon }) => (
              <div key={label} className="rounded-xl border border-border/60 bg-card/60 p-3">
                <Icon className="mb-1 h-4 w-4 text-primary" />
                <p className="text-lg font-semibold text-foreground">{value}</p>
                <p className="text-xs text-muted-foreground">{label}</p>
              </div>
            ))}
          </div>
          {stat.pending_commission > 0 && (
            <p className="rounded-lg bg-warning/10 px-3 py-2 text-xs text-foreground">
              {fill(t('pending_commission'), { amount: formatPrice(stat.pending_commission) })}{' '}
              <span className="text-muted-foreground">{t('pending_commission_note')}</span>
            </p>
          )}
          <div className="flex items-center justify-between">
            <h3 className="text-sm font-medium text-foreground">{t('my_invite_codes')}</h3>
            {generateButton}
          </div>
          {codes.length === 0 ? (
            <div className="flex flex-col items-center gap-3 rounded-xl border border-dashed border-border/60 p-6">
              <p className="text-sm text-muted-foreground">{t('no_invite_codes')}</p>
              {generateButton}
            </div>
          ) : (
            <ul className="space-y-2">
              {codes.map((c) => {
                const link = inviteLink(base, c.code);
                return (
                  <li
                    key={c.id ?? c.code}
                    className="rounded-xl border border-border/60 bg-card/60 p-3"
                    data-testid="invite-code"
                  >
                    <div className="flex items-center gap-2">
                      <span className="font-mono text-base font-bold text-foreground">{c.code}</span>
                      <span
                        className={`rounded-full px-2 py-0.5 text-xs ${inviteCodeAvailable(c.status) ? 'bg-green-500/15 text-green-500' : 'bg-muted text-muted-foreground'}`}
                      >
                        {inviteCodeAvailable(c.status) ? t('code_available') : t('code_used')}
                      </span>
                      <span className="ml-auto text-xs text-muted-foreground">
                        {fill(t('visits_count'), { count: c.pv ?? 0 })}
                      </span>
                    </div>
                    <div className="mt-2 flex gap-2">
                      {[
                        { text: c.code, label: t('copy_invite_code'), Icon: Copy },
                        { text: link, label: t('copy_invite_link'), Icon: Link2 },
                      ].map(({ text, label, Icon }) => (
                        <Button
                          key={label}
                          variant="secondary"
                          size="sm"
                          className="flex-1 text-xs"
                          onClick={() => copy(text)}
                        >
                          {copied === text ? (
                            <Check className="h-3.5 w-3.5 text-green-500" />
                          ) : (
                            <Icon className="h-3.5 w-3.5" />
                          )}
                          <span className={copied === text ? 'text-green-500' : ''}>
                            {copied === text ? t('copied') : label}
                          </span>
                        </Button>
                      ))}
                    </div>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      )}
    </AccountPanelFrame>
  );
}
