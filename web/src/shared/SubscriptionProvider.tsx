import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invoke } from '../ipc';
import { subscriptionEvents } from './lib/subscriptionEvents';
import { useLanguage } from '../boot/i18n/LanguageProvider';
import type { Language } from '../boot/i18n/languages';
import { countryName } from '../boot/i18n/words';

export interface NodeRecord {
  name: string;
  server: string;
  protocol: string;
  [extra: string]: unknown;
}

export interface GroupedNodes {
  countries: Array<{ code: string; name: string; [extra: string]: unknown }>;
  nodesByCountry: Record<string, NodeRecord[]>;
  totalCount: number;
  protocolStats: Array<{ protocol: string; count: number }>;
}

export interface SubscriptionContextValue {
  groupedNodes: GroupedNodes | null;
  loading: boolean;
  error: string | null;
  refreshNodes(): Promise<void>;
  fetchSubscription(): Promise<void>;
  hasNodes: boolean;
  selectedNode: NodeRecord | null;
  selectNode(node: NodeRecord | null): void;
}

/** The text a failed command carries: its message, else its text form. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}

/** Marker of the answer "no subscription stored yet": not an error worth showing. */
export const NO_SUBSCRIPTION_MARKER = '订阅文件不存在';

/**
 * The country names in the page's language, from the codes; the native half's own (Chinese) name
 * stays as `nativeName`, so a search in either finds the country.
 */
export function namedInLanguage(nodes: GroupedNodes | null, language: Language): GroupedNodes | null {
  if (!nodes) return nodes;
  return {
    ...nodes,
    countries: nodes.countries.map((c) => ({ ...c, nativeName: c.name, name: countryName(language, c.code, c.name) })),
  };
}

const SubscriptionContext = createContext<SubscriptionContextValue | null>(null);

export function SubscriptionProvider({ children }: { children: ReactNode }) {
  const [groupedNodes, setGroupedNodes] = useState<GroupedNodes | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [selectedNode, setSelectedNode] = useState<NodeRecord | null>(null);

  // Each load takes a ticket; only the latest one may change the state, so a slow earlier load that
  // answers (or fails) late never overwrites a newer result.
  const ticket = useRef(0);

  const refreshNodes = useCallback(async () => {
    const mine = ++ticket.current;
    setLoading(true);
    setError(null);
    try {
      const nodes = (await invoke('get_nodes_grouped_by_country')) as GroupedNodes;
      if (mine === ticket.current) setGroupedNodes(nodes);
    } catch (err) {
      if (mine !== ticket.current) return;
      const text = errorText(err);
      setError(text.includes(NO_SUBSCRIPTION_MARKER) ? null : text);
      setGroupedNodes(null);
    } finally {
      if (mine === ticket.current) setLoading(false);
    }
  }, []);

  const fetchSubscription = useCallback(async () => {
    const mine = ++ticket.current;
    setLoading(true);
    setError(null);
    try {
      await invoke('fetch_and_save_subscription');
      const nodes = (await invoke('get_nodes_grouped_by_country')) as GroupedNodes;
      if (mine === ticket.current) setGroupedNodes(nodes);
    } catch (err) {
      if (mine === ticket.current) setError(errorText(err));
    } finally {
      if (mine === ticket.current) setLoading(false);
    }
  }, []);

  // Every emit runs the refresh of the current render.
  const refreshRef = useRef(refreshNodes);
  refreshRef.current = refreshNodes;
  useEffect(() => {
    void refreshRef.current();
    return subscriptionEvents.subscribe(() => void refreshRef.current());
  }, []);

  const { language } = useLanguage();
  const named = useMemo(() => namedInLanguage(groupedNodes, language), [groupedNodes, language]);

  const value = useMemo<SubscriptionContextValue>(
    () => ({
      groupedNodes: named,
      loading,
      error,
      refreshNodes,
      fetchSubscription,
      hasNodes: !!groupedNodes && groupedNodes.totalCount > 0,
      selectedNode,
      selectNode: setSelectedNode,
    }),
    [named, groupedNodes, loading, error, refreshNodes, fetchSubscription, selectedNode],
  );
  return <SubscriptionContext.Provider value={value}>{children}</SubscriptionContext.Provider>;
}

export function useSubscription(): SubscriptionContextValue {
  const ctx = useContext(SubscriptionContext);
  if (!ctx) throw new Error('useSubscription must be used within a SubscriptionProvider');
  return ctx;
}
