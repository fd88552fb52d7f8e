import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../../../ipc';

/** One live connection as get_connections lists it, plus the rates this page computes. */
export interface ConnectionRecord {
  id: string;
  host: string;
  destinationIp: string;
  destinationPort?: string;
  network: string;
  connType: string;
  chains: string[];
  rule?: string;
  rulePayload?: string;
  upload: number;
  download: number;
  start?: string;
  [extra: string]: unknown;
}

export interface ConnectionView extends ConnectionRecord {
  uploadRate: number;
  downloadRate: number;
}

interface ConnectionsAnswer {
  connections: ConnectionRecord[] | null;
  uploadTotal: number;
  downloadTotal: number;
}

export const POLL_INTERVAL_MS = 2000;
export const CLOSED_HISTORY_LIMIT = 50;

interface Sample {
  record: ConnectionRecord;
  at: number;
}

export interface PollState {
  previous: Map<string, Sample>;
  active: ConnectionView[];
  closed: ConnectionView[];
}

function growth(now: number, before: number): number {
  return now > before ? now - before : 0;
}

/**
 * Folds one answer of get_connections into the lists. A rate is the growth since that
 * connection's own previous sample over the real time between the two samples: polls can be late,
 * overlap (a close polls at once) or be throttled while the window is hidden, so the nominal
 * interval would overstate or understate the speed.
 */
export function applyPoll(state: PollState, connections: ConnectionRecord[], at: number): PollState {
  const previous = new Map<string, Sample>();
  const active: ConnectionView[] = [];
  for (const conn of connections) {
    const before = state.previous.get(conn.id);
    let uploadRate = 0;
    let downloadRate = 0;
    if (before) {
      const seconds = (at - before.at) / 1000;
      if (seconds > 0) {
        uploadRate = growth(conn.upload, before.record.upload) / seconds;
        downloadRate = growth(conn.download, before.record.download) / seconds;
      }
    }
    previous.set(conn.id, { record: conn, at });
    active.push({ ...conn, uploadRate, downloadRate });
  }
  const gone: ConnectionView[] = [];
  for (const [id, sample] of state.previous) {
    if (!previous.has(id)) gone.push({ ...sample.record, uploadRate: 0, downloadRate: 0 });
  }
  const closed = gone.length ? [...state.closed, ...gone].slice(-CLOSED_HISTORY_LIMIT) : state.closed;
  return { previous, active, closed };
}

export const EMPTY_POLL: PollState = { previous: new Map(), active: [], closed: [] };

/** The live connection lists of the connections panel; polls while polling is on. */
export function useConnections(now: () => number = () => performance.now()) {
  const [state, setState] = useState<PollState>(EMPTY_POLL);
  const [totals, setTotals] = useState({ uploadTotal: 0, downloadTotal: 0 });
  const stateRef = useRef(state);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const live = useRef(true);
  const nowRef = useRef(now);
  nowRef.current = now;

  const poll = useCallback(async () => {
    let answer: ConnectionsAnswer;
    try {
      answer = (await invoke('get_connections')) as ConnectionsAnswer;
    } catch {
      return; // the last lists stay
    }
    if (!live.current) return;
    const next = applyPoll(stateRef.current, answer?.connections ?? [], nowRef.current());
    stateRef.current = next;
    setState(next);
    setTotals({ uploadTotal: answer?.uploadTotal ?? 0, downloadTotal: answer?.downloadTotal ?? 0 });
  }, []);

  const startPolling = useCallback(() => {
    if (timer.current) return;
    live.current = true;
    void poll();
    timer.current = setInterval(() => void poll(), POLL_INTERVAL_MS);
  }, [poll]);

  const stopPolling = useCallback(() => {
    if (timer.current) clearInterval(timer.current);
    timer.current = null;
    live.current = false;
    stateRef.current = EMPTY_POLL;
  }, []);

  useEffect(() => stopPolling, [stopPolling]);

  const closeConnection = useCallback(
    async (id: string) => {
      try {
        await invoke('close_connection', { id });
      } catch {
        /* the next poll shows whether it went away */
      }
      await poll();
    },
    [poll],
  );

  const closeAllConnections = useCallback(async () => {
    try {
      await invoke('close_all_connections');
    } catch {
      /* ignored: the next poll shows what is left */
    }
    await poll();
  }, [poll]);

  const clearClosedConnections = useCallback(() => {
    const next = { ...stateRef.current, closed: [] };
    stateRef.current = next;
    setState(next);
  }, []);

  return {
    activeConnections: state.active,
    closedConnections: state.closed,
    uploadTotal: totals.uploadTotal,
    downloadTotal: totals.downloadTotal,
    closeConnection,
    closeAllConnections,
    clearClosedConnections,
    startPolling,
    stopPolling,
  };
}

/** The rows a tab shows: matching the search in host, address or any chain, busiest first. */
export function visibleConnections(list: ConnectionView[], search: string): ConnectionView[] {
  const needle = search.toLowerCase();
  const kept = needle
    ? list.filter(
        (c) =>
          (c.host ?? '').toLowerCase().includes(needle) ||
          (c.destinationIp ?? '').toLowerCase().includes(needle) ||
          (c.chains ?? []).some((chain) => chain.toLowerCase().includes(needle)),
      )
    : [...list];
  return kept.sort((a, b) => b.upload + b.download - (a.upload + a.download));
}
