import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { invoke } from '../../ipc';
import { useEvent } from '../../shared/hooks/useEvent';
import type { IpInfo, LocationRecord } from '../../shared/lib/location';
import { clearIpCache, getProxyIp, getRealIp } from '../../shared/lib/ip';
import type { GroupedNodes, NodeRecord } from '../../shared/SubscriptionProvider';
import { refusalText, reportSystemProblem } from '../alerts/systemProblems';
import { useConnectNotices } from '../../shared/hooks/useConnectNotices';
import { selectNodeForTraffic } from '../../shared/lib/nodeSelection';
import { AUTO_LOCATION, type ConnectionControls, type ConnectionState } from './types';

/** Pause between starting the core and asking it to load the configuration. */
export const CORE_START_SETTLE_MS = 500;
/** Pause after connecting before the address seen through the proxy is looked up. */
export const PROXY_IP_LOOKUP_DELAY_MS = 800;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Starts the core when it is not running; every failure is absorbed. */
export async function ensureCoreRunning(): Promise<void> {
  try {
    await startCoreIfStopped();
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

/**
 * The desktop client's connection: state, addresses, timer and the connect/disconnect operations.
 *
 * Every connect takes a generation number; `disconnect` moves the generation on, so a connect that
 * is still on its way finds out it was overtaken at its next step and stops there. If it had
 * already switched the system proxy on, it switches it off again unless a newer connect wants it.
 */
export function useConnection(groupedNodes: GroupedNodes | null): ConnectionControls {
  const notices = useConnectNotices();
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

  const hasNodes = !!groupedNodes && groupedNodes.totalCount > 0;
  const connect = useCallback(
    async (loc?: LocationRecord | null, chosen?: NodeRecord | null) => {
      if (inProgress.current) return;
      // Nothing to route through (no plan, or an empty subscription): say so and change nothing.
      if (!hasNodes) {
        notices.noServers();
        return;
      }
      inProgress.current = true;
      const gen = ++generation.current;
      wantsProxy.current = true;
      const current = () => gen === generation.current && mounted.current;

      setState('connecting');
      setLocation(loc ?? AUTO_LOCATION);
      setNode(chosen ?? null);

      const fail = (err: unknown, stage: 'core' | 'select' | 'proxy') => {
        if (!current()) return;
        setState('disconnected');
        setLocation(null);
        setNode(null);
        inProgress.current = false;
        // A refused proxy switch (no core of ours, or a desktop whose proxy we cannot set) is
        // explained by the system banner, which names the address to set by hand.
        if (stage === 'proxy') reportSystemProblem({ kind: 'proxy-refused', detail: refusalText(err) });
        else notices.connectFailed(err, stage);
      };

      try {
        await startCoreIfStopped();
      } catch (err) {
        fail(err, 'core');
        return;
      }
      if (!current()) return;

      // The traffic must take the node the user picked: a selection the core refused or did not
      // keep ends the connect before the system proxy is touched.
      try {
        await selectNodeForTraffic(chosen?.name ?? null);
      } catch (err) {
        fail(err, 'select');
        return;
      }
      if (!current()) return;

      try {
        await invoke('enable_system_proxy');
      } catch (err) {
        fail(err, 'proxy');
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
    },
    [hasNodes, notices],
  );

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
    // A connect of our own decides itself when it is connected: the core coming up is not yet the
    // node selected, nor the system proxy on.
    if (payload?.connected === true && s === 'connecting' && !inProgress.current) {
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
