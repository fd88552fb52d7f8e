import { lazy, memo, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { ChevronRight, Globe2, Loader2, RefreshCw, Search, Server, Sparkles, Zap } from 'lucide-react';
import { appConfig, APP_ICON_PATH, APP_ICON_SIZES } from '../../boot/appConfig';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import type { TextKey } from '../../boot/i18n/texts';
import { fill } from '../../boot/i18n/words';
import { FlagIcon } from '../../shared/components/FlagIcon';
import { Input } from '../../shared/components/Input';
import { useWindowVisibility } from '../../shared/hooks/useWindowVisibility';
import { useSubscription, type NodeRecord } from '../../shared/SubscriptionProvider';
import type { LocationRecord } from '../../shared/lib/location';
import type { ViewName } from '../views';
import type { ConnectFn } from './types';
import { LatencyScheduler } from './latency';
import {
  bestOverall,
  bestPerCountry,
  buildRows,
  countryDelayClass,
  filterCountries,
  nodeDelayClass,
  type ListedCountry,
  type Row,
} from './nodeList';

const AdvancedPanel = lazy(() => import('../panels/AdvancedPanel'));

export const REFRESH_THEN_TEST_MS = 1000;
/** Results arriving together are drawn together: one list redraw per batch, not per node. */
const RESULT_FLUSH_MS = 50;

/** Latency results by node name, kept across passes and node refreshes. */
function useLatency(hasNodes: boolean) {
  const [results, setResults] = useState<ReadonlyMap<string, number>>(() => new Map());
  const [testing, setTesting] = useState(false);
  const store = useRef(new Map<string, number>());
  const flushTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const scheduler = useMemo(
    () =>
      new LatencyScheduler({
        onResult(name, delay) {
          store.current.set(name, delay);
          if (flushTimer.current === null) {
            flushTimer.current = setTimeout(() => {
              flushTimer.current = null;
              setResults(new Map(store.current));
            }, RESULT_FLUSH_MS);
          }
        },
        onTesting: setTesting,
        resultOf: (name) => store.current.get(name),
      }),
    [],
  );

  useEffect(() => {
    if (!hasNodes) return;
    scheduler.start();
    return () => scheduler.stop();
  }, [hasNodes, scheduler]);
  // Nobody reads the delays of a hidden window: its tests wait until it shows again.
  const { isVisible } = useWindowVisibility();
  useEffect(() => {
    if (!hasNodes) return;
    if (isVisible) scheduler.resume();
    else scheduler.pause();
  }, [hasNodes, isVisible, scheduler]);

  useEffect(
    () => () => {
      if (flushTimer.current !== null) clearTimeout(flushTimer.current);
    },
    [],
  );

  return { results, testing, fullPass: () => void scheduler.fullPass() };
}

export interface NodeListSidebarProps {
  connect: ConnectFn;
  viewToggle(view: ViewName): void;
}

type Tab = 'countries' | 'advanced';

const ROW_HEIGHT = { fastest: 48, country: 48, node: 40 } as const;
/** The space under each row, part of its slot. */
const ROW_GAP = 4;

export function NodeListSidebar({ connect, viewToggle }: NodeListSidebarProps) {
  const { t } = useLanguage();
  const { groupedNodes, loading, hasNodes, fetchSubscription } = useSubscription();
  const [tab, setTab] = useState<Tab>('countries');
  const [search, setSearch] = useState('');
  const [expanded, setExpanded] = useState<string | null>(null);
  const [protocol, setProtocol] = useState<string | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const { results, testing, fullPass } = useLatency(hasNodes);

  // The key hints shown beside the search field and the tabs do what they say.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
      if (e.key === 'f' || e.key === 'F') {
        e.preventDefault();
        setTab('countries');
        requestAnimationFrame(() => searchRef.current?.focus());
      } else if (e.key === '2') {
        e.preventDefault();
        setTab('countries');
      } else if (e.key === '3') {
        e.preventDefault();
        setTab('advanced');
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const countries = useMemo(() => filterCountries(groupedNodes, search, protocol), [groupedNodes, search, protocol]);
  const best = useMemo(() => bestPerCountry(groupedNodes, results), [groupedNodes, results]);
  const overall = useMemo(() => bestOverall(results), [results]);
  const rows = useMemo(() => buildRows(countries, expanded, hasNodes), [countries, expanded, hasNodes]);

  const refreshing = useRef(false);
  const onRefresh = async () => {
    if (loading || refreshing.current) return;
    refreshing.current = true;
    try {
      await fetchSubscription();
    } finally {
      refreshing.current = false;
    }
    setTimeout(fullPass, REFRESH_THEN_TEST_MS);
  };

  const connectCountry = useCallback(
    (c: ListedCountry) => {
      if (c.nodes.length === 0) return;
      const location: LocationRecord = { id: c.code, country: c.name, flagCode: c.code };
      void connect(location, best.get(c.code)?.node ?? c.nodes[0]);
    },
    [connect, best],
  );
  const connectNode = useCallback(
    (c: ListedCountry, node: NodeRecord) => void connect({ id: c.code, country: c.name, flagCode: c.code }, node),
    [connect],
  );

  return (
    <aside
      className="flex h-full w-[260px] shrink-0 flex-col gap-3 border-r border-border/60 bg-card/40 px-3 pt-10 pb-3"
      data-testid="node-sidebar"
    >
      <div className="flex items-center gap-2 px-1">
        <img src={APP_ICON_PATH} alt="" width={APP_ICON_SIZES.logo} height={APP_ICON_SIZES.logo} className="h-6 w-6" />
        <span className="truncate text-base font-semibold">{appConfig.displayName}</span>
      </div>

      <Input
        ref={searchRef}
        value={search}
        onChange={(e) => setSearch(e.target.value)}
        placeholder={t('search_placeholder')}
        startIcon={<Search className="h-4 w-4" />}
        endIcon={<kbd className="rounded bg-foreground/5 px-1 text-[10px] text-muted-foreground">ctrl + F</kbd>}
        className="pr-16"
        data-testid="node-search"
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown') {
            e.preventDefault();
            document.querySelector<HTMLElement>('[data-testid="node-list"] [data-row-index="0"]')?.focus();
          }
        }}
      />

      <div className="grid grid-cols-2 gap-1 rounded-lg bg-foreground/5 p-1 text-xs">
        {(
          [
            ['countries', t('countries'), 'ctrl + 2'],
            ['advanced', t('advanced_settings'), 'ctrl + 3'],
          ] as const
        ).map(([id, label, hint]) => (
          <button
            key={id}
            type="button"
            onClick={() => setTab(id)}
            data-testid={`tab-${id}`}
            aria-pressed={tab === id}
            className={`flex flex-col items-center rounded-md px-2 py-1.5 transition-colors ${
              tab === id ? 'bg-primary/20 text-foreground' : 'text-muted-foreground hover:text-foreground'
            }`}
          >
            <span className="max-w-full leading-tight font-medium break-words">{label}</span>
            <span className="text-[10px] opacity-60">{hint}</span>
          </button>
        ))}
      </div>

      <div className="flex flex-wrap items-center gap-x-2.5 gap-y-1 px-1 text-[11px]">
        <button
          type="button"
          onClick={() => setProtocol(null)}
          className={
            protocol === null
              ? 'text-foreground underline underline-offset-4'
              : 'text-muted-foreground hover:text-foreground'
          }
        >
          {t('all')} ({groupedNodes?.totalCount ?? 0})
        </button>
        {(groupedNodes?.protocolStats ?? []).slice(0, 4).map((p) => (
          <button
            key={p.protocol}
            type="button"
            onClick={() => setProtocol(p.protocol)}
            className={
              protocol?.toLowerCase() === p.protocol.toLowerCase()
                ? 'text-foreground underline underline-offset-4'
                : 'text-muted-foreground hover:text-foreground'
            }
          >
            {p.protocol.toUpperCase()} ({p.count})
          </button>
        ))}
      </div>

      <button
        type="button"
        onClick={() => viewToggle('shop')}
        className="flex items-center gap-3 rounded-xl border border-primary/20 bg-gradient-to-r from-primary/15 to-accent/10 px-3 py-2 text-left transition-colors hover:border-primary/40"
        data-testid="shop-teaser"
      >
        <Sparkles className="h-5 w-5 shrink-0 text-primary" />
        <span className="min-w-0">
          <span className="block text-sm leading-tight font-medium">{t('get_worldwide')}</span>
          <span className="block text-[11px] leading-tight text-muted-foreground">{t('coverage_worldwide_hint')}</span>
        </span>
      </button>

      {tab === 'advanced' ? (
        <div className="min-h-0 flex-1 overflow-y-auto">
          <Suspense fallback={<Loader2 className="mx-auto mt-6 h-5 w-5 animate-spin text-muted-foreground" />}>
            <AdvancedPanel />
          </Suspense>
        </div>
      ) : (
        <>
          <div className="flex items-center justify-between px-1 text-xs text-muted-foreground">
            <span>
              {t('countries')} ({countries.length})
            </span>
            <span className="flex items-center gap-1">
              <button
                type="button"
                title={t('refresh_nodes')}
                aria-label={t('refresh_nodes')}
                disabled={loading}
                onClick={() => void onRefresh()}
                className="rounded p-1 hover:bg-foreground/5 hover:text-foreground disabled:opacity-50"
                data-testid="refresh-nodes"
              >
                <RefreshCw className={`h-3.5 w-3.5 ${loading ? 'animate-spin' : ''}`} />
              </button>
              <button
                type="button"
                title={t('test_latency')}
                aria-label={t('test_latency')}
                disabled={testing}
                onClick={fullPass}
                className="rounded p-1 hover:bg-foreground/5 hover:text-foreground disabled:opacity-50"
                data-testid="test-latency"
              >
                <Zap className={`h-3.5 w-3.5 ${testing ? 'animate-pulse' : ''}`} />
              </button>
            </span>
          </div>

          {!hasNodes && loading && (
            <div className="flex flex-col items-center gap-2 py-8 text-sm text-muted-foreground">
              <Loader2 className="h-5 w-5 animate-spin" />
              {t('loading_nodes')}
            </div>
          )}
          {!hasNodes && !loading && (
            <div className="flex flex-col items-center gap-2 py-8 text-center text-sm" data-testid="no-nodes">
              <Globe2 className="h-8 w-8 text-muted-foreground" />
              <span>{t('no_nodes')}</span>
              <span className="text-xs text-muted-foreground">{t('no_nodes_hint')}</span>
              <button
                type="button"
                onClick={() => viewToggle('shop')}
                className="mt-1 rounded-lg bg-primary/80 px-3 py-1.5 text-xs text-primary-foreground hover:bg-primary"
              >
                {t('go_to_shop')}
              </button>
            </div>
          )}
          {hasNodes && countries.length === 0 && search.trim() !== '' && (
            <p className="px-1 py-6 text-center text-sm text-muted-foreground" role="status" data-testid="no-match">
              {fill(t('no_match'), { query: search.trim() })}
            </p>
          )}
          {hasNodes && (
            <NodeRows
              rows={rows}
              results={results}
              best={best}
              overall={overall}
              testing={testing}
              expanded={expanded}
              onToggle={(code) => setExpanded((cur) => (cur === code ? null : code))}
              onFastest={() => void connect()}
              onCountry={connectCountry}
              onNode={connectNode}
              t={t}
            />
          )}
        </>
      )}
    </aside>
  );
}

interface NodeRowsProps {
  rows: Row[];
  results: ReadonlyMap<string, number>;
  best: Map<string, { node: NodeRecord | null; delay: number | null }>;
  overall: number | null;
  testing: boolean;
  expanded: string | null;
  onToggle(code: string): void;
  onFastest(): void;
  onCountry(c: ListedCountry): void;
  onNode(c: ListedCountry, n: NodeRecord): void;
  t(key: TextKey): string;
}

/** The scrolling list; only the rows in view are in the document, so thousands of nodes stay smooth. */
function NodeRows({
  rows,
  results,
  best,
  overall,
  testing,
  expanded,
  onToggle,
  onFastest,
  onCountry,
  onNode,
  t,
}: NodeRowsProps) {
  const parentRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => parentRef.current,
    estimateSize: (i) => ROW_HEIGHT[rows[i].kind],
    // A country whose name takes a third line makes its row taller; a row not laid out (no size
    // yet) keeps its usual height.
    measureElement: (el) => {
      const measured = Math.round(el.getBoundingClientRect().height);
      const kind = rows[Number(el.getAttribute('data-index'))]?.kind ?? 'country';
      return measured > 0 ? measured : ROW_HEIGHT[kind];
    },
    overscan: 8,
    initialRect: { width: 236, height: 480 },
    getItemKey: (i) => {
      const r = rows[i];
      return r.kind === 'fastest'
        ? '⚡'
        : r.kind === 'country'
          ? `c:${r.country.code}`
          : `n:${r.country.code}:${r.node.name}`;
    },
  });

  // Arrow keys walk the rows; only rows in view exist, so the list scrolls the next one in first.
  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    const from = Number((e.target as HTMLElement).closest('[data-row-index]')?.getAttribute('data-row-index'));
    if (Number.isNaN(from)) return;
    let to: number | null = null;
    if (e.key === 'ArrowDown') to = Math.min(rows.length - 1, from + 1);
    else if (e.key === 'ArrowUp') to = Math.max(0, from - 1);
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = rows.length - 1;
    if (to === null) return;
    e.preventDefault();
    virtualizer.scrollToIndex(to);
    const target = to;
    const focus = (tries: number) => {
      const el = parentRef.current?.querySelector<HTMLElement>(`[data-row-index="${target}"]`);
      if (el) el.focus();
      else if (tries > 0) requestAnimationFrame(() => focus(tries - 1));
    };
    focus(5);
  };

  return (
    <div
      ref={parentRef}
      className="scrollbar-thin -mx-1 min-h-0 flex-1 overflow-y-auto px-1 py-0.5"
      data-testid="node-list"
      role="list"
      onKeyDown={onKeyDown}
    >
      <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
        {virtualizer.getVirtualItems().map((item) => {
          const row = rows[item.index];
          return (
            <div
              key={item.key}
              ref={virtualizer.measureElement}
              data-index={item.index}
              style={{
                position: 'absolute',
                top: 0,
                left: 0,
                width: '100%',
                paddingBottom: ROW_GAP,
                transform: `translateY(${item.start}px)`,
              }}
            >
              {row.kind === 'fastest' ? (
                <FastestRow
                  index={item.index}
                  overall={overall}
                  testing={testing}
                  onClick={onFastest}
                  label={t('fastest_country')}
                  timeout={t('timeout')}
                />
              ) : row.kind === 'country' ? (
                <CountryRow
                  index={item.index}
                  country={row.country}
                  delay={best.get(row.country.code)?.delay ?? null}
                  expanded={expanded === row.country.code}
                  onToggle={onToggle}
                  onConnect={onCountry}
                />
              ) : (
                <NodeRow
                  index={item.index}
                  country={row.country}
                  node={row.node}
                  delay={results.get(row.node.name)}
                  onConnect={onNode}
                  label={t('connect')}
                  timeout={t('timeout')}
                />
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}

/** The focus ring every row shows when reached from the keyboard. */
const ROW_FOCUS = 'outline-none focus-visible:ring-2 focus-visible:ring-primary focus-visible:ring-inset';

function FastestRow({
  index,
  overall,
  testing,
  onClick,
  label,
  timeout,
}: {
  index: number;
  overall: number | null;
  testing: boolean;
  onClick(): void;
  label: string;
  timeout: string;
}) {
  let right: React.ReactNode = null;
  if (testing) right = <span className="text-muted-foreground">...</span>;
  else if (overall !== null && overall > 0) right = <span className={countryDelayClass(overall)}>{overall}ms</span>;
  else if (overall === -1) right = <span className="text-destructive">{timeout}</span>;
  return (
    <button
      type="button"
      onClick={onClick}
      className={`flex h-11 w-full items-center gap-3 rounded-lg px-2 text-left text-sm hover:bg-foreground/5 ${ROW_FOCUS}`}
      data-testid="fastest-row"
      data-row-index={index}
    >
      <span className="flex h-5 w-5 items-center justify-center text-base">⚡</span>
      <span className="line-clamp-2 flex-1 leading-tight font-medium" title={label}>
        {label}
      </span>
      <span className="text-xs tabular-nums" data-testid="fastest-delay">
        {right}
      </span>
    </button>
  );
}

const CountryRow = memo(function CountryRow({
  index,
  country,
  delay,
  expanded,
  onToggle,
  onConnect,
}: {
  index: number;
  country: ListedCountry;
  delay: number | null;
  expanded: boolean;
  onToggle(code: string): void;
  onConnect(c: ListedCountry): void;
}) {
  return (
    <div
      role="button"
      tabIndex={0}
      aria-expanded={expanded}
      onClick={() => onToggle(country.code)}
      onDoubleClick={() => onConnect(country)}
      onKeyDown={(e) => {
        // Enter connects, Space opens the country's servers.
        if (e.key === 'Enter') onConnect(country);
        else if (e.key === ' ') {
          e.preventDefault();
          onToggle(country.code);
        }
      }}
      className={`flex min-h-11 w-full cursor-pointer select-none items-center gap-2.5 rounded-lg px-2 py-1 text-sm hover:bg-foreground/5 ${ROW_FOCUS} ${expanded ? 'bg-foreground/5' : ''}`}
      data-testid={`country-${country.code}`}
      data-row-index={index}
    >
      <FlagIcon code={country.code} size={20} />
      {/* The whole name, on as many lines as it takes ("Vereinigte Staaten" beside its latency). */}
      <span className="min-w-0 flex-1 leading-tight break-words" data-country-name>
        {country.name}
      </span>
      <span className="flex shrink-0 items-center gap-1.5 text-xs tabular-nums">
        {delay !== null && <span className={countryDelayClass(delay)}>{delay}ms</span>}
        <span className="text-muted-foreground">{country.nodes.length}</span>
        <ChevronRight className={`h-4 w-4 text-muted-foreground transition-transform ${expanded ? 'rotate-90' : ''}`} />
      </span>
    </div>
  );
});

const NodeRow = memo(function NodeRow({
  index,
  country,
  node,
  delay,
  onConnect,
  label,
  timeout,
}: {
  index: number;
  country: ListedCountry;
  node: NodeRecord;
  delay: number | undefined;
  onConnect(c: ListedCountry, n: NodeRecord): void;
  label: string;
  timeout: string;
}) {
  // The row's Connect shows on hover and whenever the row holds the keyboard's focus.
  return (
    <div
      tabIndex={0}
      onDoubleClick={() => onConnect(country, node)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && e.target === e.currentTarget) onConnect(country, node);
      }}
      className={`group ml-4 flex h-9 select-none items-center gap-2 rounded-md px-2 text-xs hover:bg-foreground/5 ${ROW_FOCUS}`}
      data-testid="node-row"
      data-node={node.name}
      data-row-index={index}
    >
      <Server className="h-3.5 w-3.5 shrink-0 text-muted-foreground" />
      <span className="min-w-0 flex-1 truncate" title={node.name} data-verbatim>
        {node.name}
      </span>
      <span className="text-[10px] text-muted-foreground group-focus-within:hidden group-hover:hidden">
        {(node.protocol ?? '').toUpperCase()}
      </span>
      {delay !== undefined && (
        <span
          className={`tabular-nums group-focus-within:hidden group-hover:hidden ${nodeDelayClass(delay)}`}
          data-testid="node-delay"
        >
          {delay < 0 ? timeout : `${delay}ms`}
        </span>
      )}
      <button
        type="button"
        onClick={() => onConnect(country, node)}
        className="hidden rounded bg-primary/80 px-2 py-0.5 text-[10px] text-primary-foreground group-focus-within:inline-block group-hover:inline-block focus-visible:ring-2 focus-visible:ring-primary-foreground focus-visible:outline-none"
        data-testid="node-connect"
      >
        {label}
      </button>
    </div>
  );
});
