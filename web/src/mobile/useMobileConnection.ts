import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../ipc';
import { clearIpCache, getProxyIp, getRealIp } from '../shared/lib/ip';
import type { IpInfo, LocationRecord } from '../shared/lib/location';
import type { NodeRecord } from '../shared/SubscriptionProvider';
import type { ConnectionState } from '../desktop/compact/types';
import { useConnectNotices, type ConnectStage } from '../shared/hooks/useConnectNotices';
import { selectNodeForTraffic } from '../shared/lib/nodeSelection';

export const AUTO_LOCATION: LocationRecord = { id: 'auto', country: 'Auto', flagCode: '⚡' };
export const MIN_CONFIG_LENGTH = 100;

/** Waits of the connect flow, in ms; tests shorten them. */
export interface MobileTimings {
  vpnSettle: number;
  selectAfterVpn: number;
  coreSettle: number;
  reselectLookup: number;
  proxyLookup: number;
  disconnectSettle: number;
}

export const DEFAULT_TIMINGS: MobileTimings = {
  vpnSettle: 1500,
  selectAfterVpn: 500,
  coreSettle: 500,
  reselectLookup: 1000,
  proxyLookup: 800,
  disconnectSettle: 100,
};

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** Whether the VPN service of Android carries the traffic; a platform without it answers no. */
async function isAndroid(): Promise<boolean> {
  try {
    const info = (await invoke('plugin:vpn|getPlatformInfo')) as { platformType?: string };
    return info?.platformType === 'android';
  } catch {
    return false;
  }
}

/** Routes the traffic through the node (the one shared selection of every connect). */
export async function selectNode(name: string): Promise<void> {
  await selectNodeForTraffic(name);
}

async function configText(): Promise<string> {
  try {
    return (await invoke('get_config_content')) as string;
  } catch {
    await invoke('fetch_and_save_subscription');
    return (await invoke('get_config_content')) as string;
  }
}

class ConnectFailed extends Error {}
/** A newer connect or a disconnect took over while this connect was still running. */
class Superseded extends Error {}

/** The phone screen's connection: the device VPN service on Android, the core and system proxy elsewhere. */
export function useMobileConnection(timings: MobileTimings = DEFAULT_TIMINGS) {
  const [connectionState, setConnectionState] = useState<ConnectionState>('disconnected');
  const [activeLocation, setActiveLocation] = useState<LocationRecord | null>(null);
  const [activeNode, setActiveNode] = useState<NodeRecord | null>(null);
  // The instant only: the timer ticks in the component that shows it.
  const [connectedAt, setConnectedAt] = useState<number | null>(null);
  const [realIp, setRealIp] = useState<IpInfo | null>(null);
  const [proxyIp, setProxyIp] = useState<IpInfo | null>(null);
  const stateRef = useRef(connectionState);
  stateRef.current = connectionState;
  // Each connect and disconnect takes a new number; a connect whose number is no longer the latest
  // stops where it is, and undoes what it just switched on, so a cancel is never overtaken by the
  // connect it cancelled.
  const attemptRef = useRef(0);
  const live = useRef(true);
  const notices = useConnectNotices();
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const lookupProxyIp = useCallback(async () => {
    clearIpCache();
    try {
      const info = await getProxyIp();
      if (!live.current) return;
      setProxyIp(info);
      if (info?.countryCode) {
        const code = info.countryCode.toUpperCase();
        setActiveLocation((cur) =>
          cur && cur.id === code ? cur : { id: code, country: info.country || code, flagCode: code },
        );
      }
    } catch {
      /* the address stays unknown */
    }
  }, []);

  const connect = useCallback(
    async (location?: LocationRecord | null, node?: NodeRecord | null) => {
      const android = await isAndroid();

      if (android && stateRef.current === 'connected' && node) {
        try {
          await selectNode(node.name);
          setActiveLocation(location ?? null);
          setActiveNode(node);
          setProxyIp(null);
          setTimeout(() => {
            clearIpCache();
            void lookupProxyIp();
          }, timings.reselectLookup);
          return;
        } catch {
          /* switching in place failed: connect anew */
        }
      }

      // Nothing to route through (no plan, or an empty subscription): say so and change nothing.
      let nodeCount = 0;
      try {
        const grouped = (await invoke('get_nodes_grouped_by_country')) as { totalCount?: unknown } | null;
        nodeCount = typeof grouped?.totalCount === 'number' ? grouped.totalCount : 0;
      } catch {
        nodeCount = 0;
      }
      if (nodeCount === 0) {
        notices.noServers();
        return;
      }

      const attempt = ++attemptRef.current;
      const current = () => {
        if (attemptRef.current !== attempt || !live.current) throw new Superseded();
      };
      setConnectionState('connecting');
      setActiveLocation(location ?? AUTO_LOCATION);
      setActiveNode(node ?? null);
      let stage: ConnectStage = 'core';
      try {
        if (android) {
          let text: string;
          try {
            text = await configText();
          } catch {
            throw new ConnectFailed('no configuration');
          }
          if (!text || text.length < MIN_CONFIG_LENGTH) throw new ConnectFailed('configuration too short');
          current();
          const started = (await invoke('plugin:vpn|startVpn', {
            ...(node ? { nodeName: node.name } : {}),
            configContent: text,
          })) as { success?: boolean; message?: string };
          if (!started || started.success === false) throw new ConnectFailed(started?.message ?? 'VPN refused');
          try {
            await sleep(timings.vpnSettle);
            current();
          } catch (err) {
            await invoke('plugin:vpn|stopVpn').catch(() => undefined);
            throw err;
          }
          const status = (await invoke('plugin:vpn|getVpnStatus')) as { running?: boolean; status?: string };
          if (!status?.running && status?.status !== 'connecting') throw new ConnectFailed('VPN not running');
          current();
          if (node) {
            // The VPN is up but carries the user's node only once it is selected: not yet connected.
            stage = 'select';
            try {
              await sleep(timings.selectAfterVpn);
              current();
              await selectNodeForTraffic(node.name);
            } catch (err) {
              await invoke('plugin:vpn|stopVpn').catch(() => undefined);
              throw err;
            }
            current();
          }
          setConnectionState('connected');
        } else {
          const core = (await invoke('get_core_status')) as { running?: boolean };
          if (!core?.running) {
            await invoke('start_core');
            await sleep(timings.coreSettle);
            await invoke('reload_config');
          }
          current();
          stage = 'select';
          await selectNodeForTraffic(node?.name ?? null);
          current();
          stage = 'proxy';
          await invoke('enable_system_proxy');
          if (attemptRef.current !== attempt) {
            await invoke('disable_system_proxy').catch(() => undefined);
            throw new Superseded();
          }
          setConnectionState('connected');
        }
      } catch (err) {
        // A superseded connect leaves the screen to whoever took over.
        if (err instanceof Superseded || !live.current) return;
        setConnectionState('disconnected');
        setActiveLocation(null);
        setActiveNode(null);
        notices.connectFailed(err instanceof ConnectFailed ? err.message : err, stage);
      }
    },
    [lookupProxyIp, timings, notices],
  );

  const disconnect = useCallback(async () => {
    attemptRef.current += 1;
    setConnectionState('disconnected');
    setActiveLocation(null);
    setActiveNode(null);
    await sleep(timings.disconnectSettle);
    // Without the VPN service the system proxy carries the traffic: it must go off, not be left on
    // because the platform question went unanswered.
    const android = await isAndroid();
    try {
      if (android) await invoke('plugin:vpn|stopVpn');
      else await invoke('disable_system_proxy');
    } catch {
      /* ignored */
    }
  }, [timings]);

  const reset = useCallback(() => {
    attemptRef.current += 1;
    setConnectionState('disconnected');
    setActiveLocation(null);
    setActiveNode(null);
  }, []);

  // While connected: note when it began and, shortly after connecting, look the proxy address up.
  useEffect(() => {
    if (connectionState !== 'connected') {
      setConnectedAt(null);
      setProxyIp(null);
      return;
    }
    setConnectedAt(Date.now());
    const lookup = setTimeout(() => void lookupProxyIp(), timings.proxyLookup);
    return () => {
      clearTimeout(lookup);
    };
  }, [connectionState, lookupProxyIp, timings.proxyLookup]);

  useEffect(() => {
    getRealIp().then(
      (info) => {
        if (live.current) setRealIp(info);
      },
      () => {
        /* ignored */
      },
    );
  }, []);

  return { connectionState, activeLocation, activeNode, connectedAt, realIp, proxyIp, connect, disconnect, reset };
}
