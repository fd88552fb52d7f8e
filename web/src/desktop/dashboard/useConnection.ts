import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { invoke } from '../../ipc';
import { useEvent } from '../../shared/hooks/useEvent';
import type { IpInfo, LocationRecord } from '../../shared/lib/location';
import { clearIpCache, getProxyIp, getRealIp } from '../../shared/lib/ip';
import type { GroupedNodes, NodeRecord } from '../../shared/SubscriptionProvider';
import { refusalText, reportSystemProblem } from '../alerts/systemProblems';
import { AUTO_LOCATION, AUTO_PROXY, SELECT_GROUP, type ConnectionControls, type ConnectionState } from './types';

/** Pause between starting the core and asking it to load the configuration. */
export const CORE_START_SETTLE_MS = 500;
/** Pause after connecting before the address seen through the proxy is looked up. */
export const PROXY_IP_LOOKUP_DELAY_MS = 800;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

interface ProxyGroup {
  name?: unknown;
  now?: unknown;
}

/** Starts the core when it is not running; every failure is absorbed. */
export async function ensureCoreRunning(): Promise<void> {
  try {
    const status = (await invoke('get_core_status')) as { running?: boolean };
    if (status?.running) return;
    await invoke('start_core');
    await sleep(CORE_START_SETTLE_MS);
    await invoke('reload_config');
  } catch {
    /* the connect flow tries again when the user connects */
  }
}

async function startCoreIfStopped(): Promise<void> {
  const status = (await invoke('get_core_status')) as { running?: boolean };
  if (status?.running) return;
  await invoke('start_core');
  await sleep(CORE_START_SETTLE_MS);
  await invoke('reload_config');
}

async function selectProxy(proxy: string): Promise<void> {
  const args = { group: SELECT_GROUP, proxy };
  await invoke('select_proxy', args);
  const answer = await invoke('get_proxy_groups');
  const groups: ProxyGroup[] = Array.isArray(answer)
    ? answer
    : answer && typeof answer === 'object' && Array.isArray((answer as { groups?: unknown }).groups)
      ? (answer as { groups: ProxyGroup[] }).groups
      : [];
  const group = groups.find((g) => g && g.name === SELECT_GROUP);
  // The core sometimes keeps the old member after the first switch; one more try is enough.
  if (group && group.now !== proxy) await invoke('select_proxy', args);
}

/**
 * The desktop client's connection: state, addresses, timer and the connect/disconnect operations.
 *
 * Every connect takes a generation number; `disconnect` moves the generation on, so a connect that
 * is still on its way finds out it was overtaken at its next step and stops there. If it had
 * already switched the system proxy on, it switches it off again unless a newer connect wants it.
 */
export function useConnection(groupedNodes: GroupedNodes | null): ConnectionControls {
  const [state, setState] = useState<ConnectionState>('disconnected');
  const [location, setLocation] = useState<LocationRecord | null>(null);
  const [node, setNode] = useState<NodeRecord | null>(null);
  // Only the instant is kept here: the timer ticks in the component that shows it.
  const [connectedAt, setConnectedAt] = useState<number | null>(null);
  const [realIp, setRealIp] = useState<IpInfo | null>(null);
  const [proxyIp, setProxyIp] = useState<IpInfo | null>(null);

  const inProgress = useRef(false);
  const generation = useRef(0);
  // What the user asked for last: the proxy on (a connect) or off (a disconnect).
  const wantsProxy = useRef(false);
  const mounted = useRef(true);
  const stateRef = useRef(state);
  stateRef.current = state;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      // A connect still running when the screen goes away must not finish on its own.
      generation.current += 1;
    };
  }, []);

  const connect = useCallback(async (loc?: LocationRecord | null, chosen?: NodeRecord | null) => {
    if (inProgress.current) return;
    inProgress.current = true;
    const gen = ++generation.current;
    wantsProxy.current = true;
    const current = () => gen === generation.current && mounted.current;

    setState('connecting');
    setLocation(loc ?? AUTO_LOCATION);
    setNode(chosen ?? null);

    const fail = () => {
      if (!current()) return;
      setState('disconnected');
      setLocation(null);
      setNode(null);
      inProgress.current = false;
    };

    try {
      await startCoreIfStopped();
    } catch {
      fail();
      return;
    }
    if (!current()) return;

    try {
      await selectProxy(chosen?.name ?? AUTO_PROXY);
    } catch {
      /* a missing group or member still leaves the core's own choice usable */
    }
    if (!current()) return;

    try {
      await invoke('enable_system_proxy');
    } catch (err) {
      // Refused (no core of ours, or a desktop whose proxy we cannot set): the user hears why.
      if (current()) reportSystemProblem({ kind: 'proxy-refused', detail: refusalText(err) });
      fail();
      return;
    }
    if (!current()) {
      // Overtaken while the switch was on its way: nobody wants the proxy on unless a newer
      // connect asked for it (that one switches it on itself).
      if (!wantsProxy.current) await invoke('disable_system_proxy').catch(() => {});
      return;
    }
    setState('connected');
    inProgress.current = false;
  }, []);

  const disconnect = useCallback(async () => {
    generation.current += 1;
    wantsProxy.current = false;
    // The abandoned connect will never clear its own flag; the next connect must be able to start.
    inProgress.current = false;
    setState('disconnected');
    setLocation(null);
    setNode(null);
    try {
      await invoke('disable_system_proxy');
    } catch {
      /* the proxy may not have been on */
    }
  }, []);

  useEvent<{ connected?: boolean; coreRunning?: boolean }>('core-status-change', (payload) => {
    const s = stateRef.current;
    if (payload?.connected === true && s === 'connecting') {
      setState('connected');
      inProgress.current = false;
    } else if (payload?.coreRunning === false && s !== 'disconnected') {
      setState('disconnected');
      inProgress.current = false;
    }
  });

  // Start the core early, so that it usually runs before the user connects.
  const totalCount = groupedNodes?.totalCount ?? 0;
  useEffect(() => {
    if (totalCount > 0) void ensureCoreRunning();
  }, [totalCount > 0]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    let live = true;
    getRealIp().then(
      (info) => live && setRealIp(info),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (state !== 'connected') {
      setConnectedAt(null);
      setProxyIp(null);
      return;
    }
    let live = true;
    setConnectedAt(Date.now());
    const lookup = setTimeout(() => {
      clearIpCache();
      getProxyIp().then(
        (info) => live && setProxyIp(info),
        () => {},
      );
    }, PROXY_IP_LOOKUP_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(lookup);
    };
  }, [state]);

  const countries = groupedNodes?.countries;
  const availableCountries = useMemo(() => (countries ?? []).map((c) => c.code), [countries]);

  return {
    state,
    location,
    node,
    availableCountries,
    userCountryCode: realIp?.countryCode || null,
    proxyIpObtained: !!proxyIp,
    connectedAt,
    realIp,
    proxyIp,
    connect,
    disconnect,
  };
}
