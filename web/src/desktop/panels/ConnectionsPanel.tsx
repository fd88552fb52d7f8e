import { useEffect, useMemo, useState } from 'react';
import { ArrowDown, ArrowUp, Loader2, Search, X } from 'lucide-react';
import { DRAG_REGION_ATTR } from '../../boot/dragRegion';
import type { PanelProps } from '../views';
import { ConnectionItem } from './connections/ConnectionItem';
import { formatConnBytes } from './connections/format';
import { useConnections, visibleConnections } from './connections/useConnections';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { fill } from '../../boot/i18n/words';

const dragProps = { [DRAG_REGION_ATTR]: '' };

/** The core's live connections, with a short history of those that closed while the panel was open. */
export default function ConnectionsPanel({ onClose }: PanelProps) {
  const { t } = useLanguage();
  const conns = useConnections();
  const { startPolling, stopPolling } = conns;
  const [tab, setTab] = useState<'active' | 'closed'>('active');
  const [search, setSearch] = useState('');
  const [closingAll, setClosingAll] = useState(false);

  useEffect(() => {
    startPolling();
    return stopPolling;
  }, [startPolling, stopPolling]);

  const list = tab === 'active' ? conns.activeConnections : conns.closedConnections;
  const visible = useMemo(() => visibleConnections(list, search), [list, search]);

  const closeAll = async () => {
    setClosingAll(true);
    try {
      await conns.closeAllConnections();
    } finally {
      setClosingAll(false);
    }
  };

  const emptyText = search
    ? t('no_matching_connections')
    : tab === 'active'
      ? t('no_active_connections')
      : t('no_closed_connections');
  const tabClass = (on: boolean) =>
    `rounded-md px-3 py-1.5 text-xs font-medium transition-colors ${on ? 'bg-primary/20 text-primary' : 'text-muted-foreground hover:bg-white/5 hover:text-foreground'}`;

  return (
    <div className="flex h-full min-h-0 w-full flex-col" data-testid="panel-connections">
      <div
        className="flex h-12 shrink-0 items-center justify-between gap-3 border-b border-border/60 px-4"
        {...dragProps}
      >
        <div className="flex min-w-0 items-center gap-4">
          <h2 className="text-base font-semibold text-foreground">{t('kill_switch')}</h2>
          <span
            className="inline-flex items-center gap-1 text-xs tabular-nums text-muted-foreground"
            data-testid="connections-download-total"
          >
            <ArrowDown className="h-3.5 w-3.5 text-accent" aria-hidden />
            {formatConnBytes(conns.downloadTotal)}
          </span>
          <span
            className="inline-flex items-center gap-1 text-xs tabular-nums text-muted-foreground"
            data-testid="connections-upload-total"
          >
            <ArrowUp className="h-3.5 w-3.5 text-primary" aria-hidden />
            {formatConnBytes(conns.uploadTotal)}
          </span>
        </div>
        <div className="flex items-center gap-1">
          <button
            type="button"
            onClick={() => void closeAll()}
            disabled={closingAll || conns.activeConnections.length === 0}
            className="inline-flex items-center gap-1.5 rounded-md border border-destructive/40 px-2.5 py-1 text-xs font-medium text-destructive transition-colors hover:bg-destructive/10 disabled:pointer-events-none disabled:opacity-40"
          >
            {closingAll && <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden />}
            {t('close_all')}
          </button>
          <button
            type="button"
            aria-label={t('close')}
            onClick={onClose}
            className="rounded-md p-1.5 text-muted-foreground hover:bg-white/5 hover:text-foreground"
          >
            <X className="h-4 w-4" />
          </button>
        </div>
      </div>

      <div className="flex shrink-0 items-center gap-2 border-b border-border/40 px-4 py-2">
        <button
          type="button"
          className={tabClass(tab === 'active')}
          onClick={() => setTab('active')}
          aria-pressed={tab === 'active'}
        >
          {fill(t('active_count'), { count: conns.activeConnections.length })}
        </button>
        <button
          type="button"
          className={tabClass(tab === 'closed')}
          onClick={() => setTab('closed')}
          aria-pressed={tab === 'closed'}
        >
          {fill(t('closed_count'), { count: conns.closedConnections.length })}
        </button>
        <div className="relative ml-auto w-56">
          <Search
            className="pointer-events-none absolute left-2.5 top-1/2 h-3.5 w-3.5 -translate-y-1/2 text-muted-foreground"
            aria-hidden
          />
          <input
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            placeholder={t('search_connections')}
            className="h-8 w-full rounded-md border border-input bg-secondary/50 pl-8 pr-2 text-xs text-foreground placeholder:text-muted-foreground focus:border-ring focus:outline-none"
          />
        </div>
        {tab === 'closed' && conns.closedConnections.length > 0 && (
          <button
            type="button"
            onClick={conns.clearClosedConnections}
            className="rounded-md px-2 py-1 text-xs text-muted-foreground hover:bg-white/5 hover:text-foreground"
          >
            {t('clear')}
          </button>
        )}
      </div>

      <div className="min-h-0 flex-1 space-y-1.5 overflow-y-auto p-3 scrollbar-thin">
        {visible.length === 0 ? (
          <div className="flex h-full items-center justify-center text-sm text-muted-foreground">{emptyText}</div>
        ) : (
          visible.map((c) => (
            <ConnectionItem
              key={c.id}
              connection={c}
              onClose={(id) => void conns.closeConnection(id)}
              isClosed={tab === 'closed'}
            />
          ))
        )}
      </div>
    </div>
  );
}
