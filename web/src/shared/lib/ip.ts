import { invoke } from '../../ipc';
import type { IpInfo } from './location';

export const IP_CACHE_KEY = 'brimvale_ip_cache';
export const IP_CACHE_TTL_MS = 180_000;

interface CacheEntry {
  data: IpInfo;
  timestamp: number;
}

function readCache(): CacheEntry | null {
  try {
    const text = window.sessionStorage.getItem(IP_CACHE_KEY);
    if (!text) return null;
    const entry = JSON.parse(text) as CacheEntry;
    if (!entry || typeof entry.timestamp !== 'number' || !entry.data) return null;
    return entry;
  } catch {
    return null;
  }
}

export function clearIpCache(): void {
  try {
    window.sessionStorage.removeItem(IP_CACHE_KEY);
  } catch {
    /* ignored */
  }
}

/** The machine's public address information; cached for the session for three minutes. */
export async function getRealIp(force = false, now: () => number = Date.now): Promise<IpInfo> {
  if (!force) {
    const entry = readCache();
    if (entry) {
      if (now() - entry.timestamp < IP_CACHE_TTL_MS) return entry.data;
      clearIpCache();
    }
  }
  let data: IpInfo;
  try {
    data = (await invoke('get_real_ip')) as IpInfo;
  } catch (err) {
    throw new Error(`IP 检测失败: ${String(err)}`);
  }
  try {
    window.sessionStorage.setItem(IP_CACHE_KEY, JSON.stringify({ data, timestamp: now() }));
  } catch {
    /* ignored */
  }
  return data;
}

/** The address information seen through the local proxy; never cached. */
export async function getProxyIp(): Promise<IpInfo> {
  try {
    return (await invoke('get_proxy_ip')) as IpInfo;
  } catch (err) {
    throw new Error(`代理 IP 检测失败: ${String(err)}`);
  }
}
