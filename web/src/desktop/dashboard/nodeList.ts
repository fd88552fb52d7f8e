import type { GroupedNodes, NodeRecord } from '../../shared/SubscriptionProvider';

// Pure pieces of the node list: filtering, best delays and colours. Kept apart from the component
// so they are easy to test and cheap to recompute.

export type LatencyResults = ReadonlyMap<string, number>;

export interface ListedCountry {
  code: string;
  name: string;
  nodes: NodeRecord[];
}

/** Countries and nodes after the search text and protocol filter, in the provider's order. */
export function filterCountries(data: GroupedNodes | null, search: string, protocol: string | null): ListedCountry[] {
  if (!data) return [];
  const q = search.trim().toLowerCase();
  const proto = protocol?.toLowerCase() ?? null;
  const out: ListedCountry[] = [];
  for (const c of data.countries) {
    const all = data.nodesByCountry[c.code] ?? [];
    const base = proto ? all.filter((n) => (n.protocol ?? '').toLowerCase() === proto) : all;
    const countryMatches =
      !q ||
      (c.name ?? '').toLowerCase().includes(q) ||
      (c.code ?? '').toLowerCase().includes(q) ||
      String(c.nativeName ?? '').includes(q);
    const matching = q
      ? base.filter((n) => (n.name ?? '').toLowerCase().includes(q) || (n.server ?? '').toLowerCase().includes(q))
      : base;
    if ((countryMatches && base.length > 0) || matching.length > 0) {
      out.push({ code: c.code, name: c.name, nodes: countryMatches && !q ? base : matching });
    }
  }
  return out;
}

/** Smallest positive delay; -1 when results exist but none is positive; null without results. */
export function bestOverall(results: LatencyResults): number | null {
  if (results.size === 0) return null;
  let best = -1;
  for (const d of results.values()) if (d > 0 && (best < 0 || d < best)) best = d;
  return best;
}

export interface CountryBest {
  node: NodeRecord | null;
  delay: number | null;
}

/** Each country's fastest node over all its nodes (filters ignored); the first node when none has a result. */
export function bestPerCountry(data: GroupedNodes | null, results: LatencyResults): Map<string, CountryBest> {
  const out = new Map<string, CountryBest>();
  if (!data) return out;
  for (const c of data.countries) {
    const nodes = data.nodesByCountry[c.code] ?? [];
    let node: NodeRecord | null = null;
    let delay: number | null = null;
    for (const n of nodes) {
      const d = results.get(n.name);
      if (d !== undefined && d > 0 && (delay === null || d < delay)) {
        delay = d;
        node = n;
      }
    }
    out.set(c.code, { node: node ?? nodes[0] ?? null, delay });
  }
  return out;
}

export function countryDelayClass(ms: number): string {
  if (ms < 200) return 'text-accent';
  if (ms < 500) return 'text-primary';
  return 'text-warning';
}

export function nodeDelayClass(ms: number): string {
  if (ms < 0) return 'text-destructive';
  if (ms < 100) return 'text-accent';
  if (ms < 300) return 'text-primary';
  if (ms < 500) return 'text-warning';
  return 'text-destructive';
}

export type Row =
  | { kind: 'fastest' }
  | { kind: 'country'; country: ListedCountry }
  | { kind: 'node'; country: ListedCountry; node: NodeRecord };

/** The list as flat rows for the virtualised scroller. */
export function buildRows(countries: ListedCountry[], expanded: string | null, withFastest: boolean): Row[] {
  const rows: Row[] = withFastest ? [{ kind: 'fastest' }] : [];
  for (const c of countries) {
    rows.push({ kind: 'country', country: c });
    if (c.code === expanded) for (const n of c.nodes) rows.push({ kind: 'node', country: c, node: n });
  }
  return rows;
}
