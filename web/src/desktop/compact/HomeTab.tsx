import type { ReactNode } from 'react';
import { ChevronRight, Loader2, Lock, LockOpen, Zap } from 'lucide-react';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { FlagIcon } from '../../shared/components/FlagIcon';
import type { LocationRecord } from '../../shared/lib/location';
import type { User } from '../../shared/lib/records';
import type { NodeRecord } from '../../shared/SubscriptionProvider';
import type { ConnectionState } from './types';
import { daysLeft, formatSize, shareBarClass, usageOf } from './compactFormat';
import { DRAG_REGION_ATTR } from '../../boot/dragRegion';

// A narrow desktop window has no decorations: the tops of the compact screens move it.
export const dragProps = { [DRAG_REGION_ATTR]: '' };

export function ConnectionHeader({ state }: { state: ConnectionState }) {
  const { t } = useLanguage();
  let icon: ReactNode;
  let title: string;
  let subtitle: string;
  if (state === 'connecting') {
    icon = <Lock className="h-7 w-7 animate-spin text-primary [animation-duration:2s]" />;
    title = t('connecting_text');
    subtitle = t('establishing_tunnel');
  } else if (state === 'connected') {
    icon = (
      <span className="relative flex">
        <span className="motion-decor absolute inset-0 animate-ping rounded-full bg-accent/40" />
        <Lock className="relative h-7 w-7 text-accent" />
      </span>
    );
    title = t('protected');
    subtitle = t('connection_secure');
  } else {
    icon = <LockOpen className="h-7 w-7 text-destructive" />;
    title = t('unprotected');
    subtitle = t('connect_to_protect');
  }
  return (
    <div
      className="flex flex-col items-center gap-2 pt-6 text-center"
      data-testid="connection-header"
      data-state={state}
      {...dragProps}
    >
      <span className="flex h-14 w-14 items-center justify-center rounded-full bg-card/70 shadow-lg backdrop-blur">
        {icon}
      </span>
      <h1 className="text-xl font-bold">{title}</h1>
      <p className="text-sm text-muted-foreground">{subtitle}</p>
    </div>
  );
}

export function UsageCard({ user, onOpen }: { user: User; onOpen(): void }) {
  const { t } = useLanguage();
  const usage = usageOf(user);
  return (
    <button
      type="button"
      onClick={onOpen}
      data-testid="usage-card"
      className="w-full rounded-2xl border border-border/60 bg-card/70 p-4 text-left shadow-lg backdrop-blur-md transition-colors hover:bg-card/90"
    >
      <div className="flex items-center justify-between gap-2">
        <span className="text-xs font-medium text-muted-foreground">{t('traffic_usage')}</span>
        <span
          className="truncate text-xs font-semibold text-primary"
          title={user.plan_name || undefined}
          data-verbatim={user.plan_name ? '' : undefined}
        >
          {user.plan_name || t('free_plan')}
        </span>
      </div>
      <div className="mt-2 flex items-baseline justify-between text-sm">
        <span>
          {t('used')} <span className="font-semibold tabular-nums">{formatSize(usage.used)}</span>
        </span>
        <span className="text-muted-foreground">
          {t('total')} <span className="tabular-nums">{formatSize(usage.total)}</span>
        </span>
      </div>
      <div className="mt-2 h-1.5 overflow-hidden rounded-full bg-muted">
        <div className={`h-full rounded-full ${shareBarClass(usage.share)}`} style={{ width: `${usage.share}%` }} />
      </div>
      <div className="mt-3 grid grid-cols-3 gap-2 text-center">
        {[
          [formatSize(usage.remaining), t('remaining_traffic')],
          [daysLeft(user.expired_at), t('remaining_days')],
          ['0 B', t('session_usage')],
        ].map(([value, label]) => (
          <div key={label} className="min-w-0">
            <div className="truncate text-sm font-semibold tabular-nums">{value}</div>
            <div className="text-[11px] leading-tight break-words text-muted-foreground">{label}</div>
          </div>
        ))}
      </div>
    </button>
  );
}

export interface QuickConnectCardProps {
  state: ConnectionState;
  location: LocationRecord | null;
  node: NodeRecord | null;
  fastest: boolean;
  onConnect(): void;
  onDisconnect(): void;
  onServerRow(): void;
}

export function QuickConnectCard({
  state,
  location,
  node,
  fastest,
  onConnect,
  onDisconnect,
  onServerRow,
}: QuickConnectCardProps) {
  const { t } = useLanguage();
  const caption =
    state === 'connected'
      ? t('connected_to')
      : state === 'connecting'
        ? t('connecting_status')
        : t('current_selection');
  const lightning = fastest || !location;
  const city = (location as (LocationRecord & { city?: string }) | null)?.city;
  return (
    <div
      className="rounded-2xl border border-border/60 bg-card/80 p-4 shadow-xl backdrop-blur-md"
      data-testid="quick-connect"
    >
      <div className="mb-2 text-xs font-medium text-muted-foreground">{caption}</div>
      <button
        type="button"
        onClick={onServerRow}
        className="flex w-full items-center gap-3 rounded-xl p-1 text-left hover:bg-white/5"
        data-testid="server-row"
      >
        {lightning ? (
          <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-primary/20 text-primary">
            <Zap className="h-5 w-5" />
          </span>
        ) : (
          <FlagIcon code={location!.flagCode} size={40} />
        )}
        <div className="min-w-0 flex-1">
          {/* Both lines wrap: a phone is too narrow for "Sélection automatique du serveur optimal". */}
          <div className="font-semibold break-words">{lightning ? t('fastest_server') : location!.country}</div>
          <div className="text-xs break-words text-muted-foreground">
            {node?.name || (lightning ? null : city) || t('auto_select_optimal')}
          </div>
        </div>
        <ChevronRight className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />
      </button>
      {state === 'connecting' ? (
        <button
          type="button"
          onClick={onDisconnect}
          className="mt-3 flex h-12 w-full items-center justify-center gap-2 rounded-xl bg-secondary text-sm font-semibold text-secondary-foreground"
        >
          <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
          {t('cancel')}
        </button>
      ) : state === 'connected' ? (
        <button
          type="button"
          onClick={onDisconnect}
          className="mt-3 h-12 w-full rounded-xl border border-destructive/50 text-sm font-semibold text-destructive transition-colors hover:bg-destructive/10"
        >
          {t('disconnect')}
        </button>
      ) : (
        <button
          type="button"
          onClick={onConnect}
          className="mt-3 h-12 w-full rounded-xl bg-primary text-sm font-semibold text-primary-foreground shadow-lg shadow-primary/30 transition-transform hover:scale-[1.01]"
        >
          {t('quick_connect')}
        </button>
      )}
    </div>
  );
}
