import { useMemo, useState } from 'react';
import { ChevronDown, Loader2, Search, Zap } from 'lucide-react';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { countText, fill } from '../../boot/i18n/words';
import { FlagIcon } from '../../shared/components/FlagIcon';
import type { LocationRecord } from '../../shared/lib/location';
import { useSubscription, type GroupedNodes, type NodeRecord } from '../../shared/SubscriptionProvider';
import { dragProps } from './HomeTab';

export interface CountryEntry {
  code: string;
  name: string;
  nodes: NodeRecord[];
}

/** Countries kept by a search: name or code contains it, or any of its nodes' names does. */
export function filterCountries(grouped: GroupedNodes | null, search: string): CountryEntry[] {
  if (!grouped) return [];
  const needle = search.trim().toLowerCase();
  const all = grouped.countries.map((c) => ({
    code: c.code,
    name: c.name,
    nativeName: String(c.nativeName ?? ''),
    nodes: grouped.nodesByCountry[c.code] ?? [],
  }));
  if (!needle) return all;
  return all.filter(
    (c) =>
      c.name.toLowerCase().includes(needle) ||
      c.code.toLowerCase().includes(needle) ||
      c.nativeName.includes(needle) ||
      c.nodes.some((n) => n.name.toLowerCase().includes(needle)),
  );
}

export function countryLocation(c: { code: string; name: string }): LocationRecord {
  return { id: c.code, country: c.name, flagCode: c.code };
}

export interface ServersTabProps {
  onChoose(location: LocationRecord, node: NodeRecord | null): void;
  onChooseFastest(): void;
}

/** The servers tab of the compact dashboard: countries with their nodes, and the fastest choice. */
export function ServersTab({ onChoose, onChooseFastest }: ServersTabProps) {
  const { t, language } = useLanguage();
  const { groupedNodes, loading } = useSubscription();
  const [search, setSearch] = useState('');
  const [expanded, setExpanded] = useState<string | null>(null);
  const countries = useMemo(() => filterCountries(groupedNodes, search), [groupedNodes, search]);
  const total = groupedNodes?.totalCount ?? 0;

  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="compact-servers">
      <div className="shrink-0 space-y-3 px-4 pb-3 pt-4" {...dragProps}>
        <h2 className="text-lg font-semibold">{t('nodes_title')}</h2>
        <div className="relative">
          <Search
            className="pointer-events-none absolute left-3 top-1/2 h-4 w-4 -translate-y-1/2 text-muted-foreground"
            aria-hidden
          />
          <input
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            placeholder={t('search_nodes')}
            className="h-10 w-full rounded-xl border border-input bg-secondary/50 pl-9 pr-3 text-sm text-foreground placeholder:text-muted-foreground focus:border-ring focus:outline-none"
          />
        </div>
      </div>
      <div className="min-h-0 flex-1 space-y-2 overflow-y-auto px-4 pb-4 scrollbar-thin">
        {loading ? (
          <div className="flex justify-center py-10">
            <Loader2 className="h-6 w-6 animate-spin text-muted-foreground" />
          </div>
        ) : countries.length === 0 ? (
          <div className="py-10 text-center text-sm text-muted-foreground">
            {search.trim() ? fill(t('no_match'), { query: search.trim() }) : t('no_servers_found')}
          </div>
        ) : (
          <>
            {!search && total > 0 && (
              <button
                type="button"
                onClick={onChooseFastest}
                data-testid="fastest-card"
                className="flex w-full items-center gap-3 rounded-xl border border-primary/40 bg-primary/10 p-3 text-left transition-colors hover:bg-primary/15"
              >
                <span className="flex h-9 w-9 items-center justify-center rounded-full bg-primary/20 text-primary">
                  <Zap className="h-5 w-5" />
                </span>
                <div className="min-w-0 flex-1">
                  <div className="font-semibold">{t('fastest_server')}</div>
                  <div className="text-xs leading-tight text-muted-foreground">{t('auto_select_best')}</div>
                </div>
                <span className="shrink-0 text-xs text-muted-foreground">
                  {countText(language, t('servers_count'), total)}
                </span>
              </button>
            )}
            {countries.map((c) => {
              const open = expanded === c.code;
              return (
                <div
                  key={c.code}
                  className="overflow-hidden rounded-xl border border-border/60 bg-card/60"
                  data-testid="country-card"
                  data-country={c.code}
                >
                  <div className="flex items-center gap-3 p-3">
                    <FlagIcon code={c.code} size={32} />
                    <div className="min-w-0 flex-1">
                      <div className="leading-tight font-medium break-words">{c.name}</div>
                      <div className="text-xs text-muted-foreground">
                        {countText(language, t('servers_count'), c.nodes.length)}
                      </div>
                    </div>
                    <button
                      type="button"
                      onClick={() => onChoose(countryLocation(c), c.nodes[0] ?? null)}
                      className="shrink-0 rounded-lg bg-primary/80 px-3 py-1.5 text-xs font-medium text-primary-foreground hover:bg-primary"
                    >
                      {t('connect')}
                    </button>
                    <button
                      type="button"
                      aria-expanded={open}
                      aria-label={c.name}
                      onClick={() => setExpanded(open ? null : c.code)}
                      className="shrink-0 rounded-md p-1.5 text-muted-foreground hover:bg-white/5"
                    >
                      <ChevronDown className={`h-4 w-4 transition-transform ${open ? 'rotate-180' : ''}`} />
                    </button>
                  </div>
                  {open && (
                    <div className="divide-y divide-border/40 border-t border-border/40">
                      {c.nodes.map((n) => (
                        <button
                          key={n.name}
                          type="button"
                          onClick={() => onChoose(countryLocation(c), n)}
                          className="flex w-full items-center justify-between gap-3 px-4 py-2.5 text-left text-sm hover:bg-white/5"
                        >
                          <span className="truncate" title={n.name} data-verbatim>
                            {n.name}
                          </span>
                          <span className="shrink-0 text-[11px] font-medium text-muted-foreground">
                            {String(n.protocol ?? '').toUpperCase()}
                          </span>
                        </button>
                      ))}
                    </div>
                  )}
                </div>
              );
            })}
          </>
        )}
      </div>
    </div>
  );
}
