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
      toast.success('邀请码已生成');
      void load();
    } catch (err) {
      toast.error('生成失败', mapBackendError(err).description);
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
      生成邀请码
    </Button>
  );

  return (
    <AccountPanelFrame
      open
      testId="panel-invite"
      title="我的邀请"
      icon={<Gift className="h-4 w-4 text-primary" />}
      onClose={onClose}
      onRefresh={() => void load()}
      loading={loading}
    >
      {loading && !data ? (
        <PlaceholderCards count={3} />
      ) : !data || !stat ? (
        <p className="py-16 text-center text-sm text-muted-foreground">加载邀请数据失败</p>
      ) : (
        <div className="space-y-4 p-4" data-testid="invite-content">
          <div className="rounded-xl bg-gradient-to-br from-primary/25 to-accent/15 p-4">
            <p className="text-base font-semibold text-foreground">
              推荐好友，赚取 <span className="text-primary">{stat.commission_rate}%</span> 佣金！
            </p>
            <p className="mt-1 text-xs text-muted-foreground">
              邀请好友注册并付费，即可获得对应订单金额的佣金奖励。佣金可用于充值账户余额。
            </p>
          </div>
          <div className="grid grid-cols-3 gap-2">
            {[
              { label: '已注册用户', value: String(stat.registered_users), Icon: Users },
              { label: '累计佣金', value: formatPrice(stat.valid_commission), Icon: Coins },
              { label: '可用佣金', value: formatPrice(stat.available_commission), Icon: Wallet },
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
              确认中佣金: {formatPrice(stat.pending_commission)}
              <span className="text-muted-foreground">（订单完成后将自动到账）</span>
            </p>
          )}
          <div className="flex items-center justify-between">
            <h3 className="text-sm font-medium text-foreground">我的邀请码</h3>
            {generateButton}
          </div>
          {codes.length === 0 ? (
            <div className="flex flex-col items-center gap-3 rounded-xl border border-dashed border-border/60 p-6">
              <p className="text-sm text-muted-foreground">暂无邀请码</p>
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
                        {inviteCodeAvailable(c.status) ? '可用' : '已使用'}
                      </span>
                      <span className="ml-auto text-xs text-muted-foreground">访问: {c.pv ?? 0} 次</span>
                    </div>
                    <div className="mt-2 flex gap-2">
                      {[
                        { text: c.code, label: '复制邀请码', Icon: Copy },
                        { text: link, label: '复制邀请链接', Icon: Link2 },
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
                            {copied === text ? '已复制' : label}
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
