import { beforeEach, describe, expect, it } from 'vitest';
import { IP_CACHE_KEY, clearIpCache, getProxyIp, getRealIp } from '../src/shared/lib/ip';
import { installMockIpc, type MockIpc } from './mockIpc';

const INFO = { ip: '203.0.113.7', country: 'Japan', countryCode: 'JP', city: 'Tokyo', isp: 'Example' };
const CACHED = { ...INFO, ip: '198.51.100.1' };

describe('IP lookups', () => {
  let ipc: MockIpc;
  beforeEach(() => {
    ipc = installMockIpc({ get_real_ip: () => INFO, get_proxy_ip: () => ({ ...INFO, country: 'Singapore' }) });
  });

  const now = 10_000_000;
  const boundary: Array<[string, number, boolean]> = [
    ['fresh entry', 0, true],
    ['179,999 ms old', 179_999, true],
    ['180,000 ms old', 180_000, false],
    ['a day old', 86_400_000, false],
  ];
  it.each(boundary)('%s: cache used = %s', async (_name, age, used) => {
    sessionStorage.setItem(IP_CACHE_KEY, JSON.stringify({ data: CACHED, timestamp: now - age }));
    const info = await getRealIp(false, () => now);
    expect(info).toEqual(used ? CACHED : INFO);
    expect(ipc.calls.length).toBe(used ? 0 : 1);
    if (!used) expect(JSON.parse(sessionStorage.getItem(IP_CACHE_KEY)!)).toEqual({ data: INFO, timestamp: now });
  });

  it('asks again when forced, and stores the answer', async () => {
    sessionStorage.setItem(IP_CACHE_KEY, JSON.stringify({ data: CACHED, timestamp: now }));
    expect(await getRealIp(true, () => now)).toEqual(INFO);
    expect(ipc.calls.map((c) => c.cmd)).toEqual(['get_real_ip']);
  });

  it('treats a damaged cache entry as absent', async () => {
    sessionStorage.setItem(IP_CACHE_KEY, '{not json');
    expect(await getRealIp(false, () => now)).toEqual(INFO);
  });

  it('reports failures with their own prefixes', async () => {
    ipc.on('get_real_ip', () => {
      throw 'timeout';
    });
    ipc.on('get_proxy_ip', () => {
      throw 'refused';
    });
    await expect(getRealIp()).rejects.toThrow('IP 检测失败: timeout');
    await expect(getProxyIp()).rejects.toThrow('代理 IP 检测失败: refused');
    expect(sessionStorage.getItem(IP_CACHE_KEY)).toBeNull();
  });

  it('never caches the address seen through the proxy', async () => {
    await getProxyIp();
    await getProxyIp();
    expect(ipc.calls.length).toBe(2);
    expect(sessionStorage.getItem(IP_CACHE_KEY)).toBeNull();
  });

  it('clears the cache', async () => {
    await getRealIp();
    clearIpCache();
    expect(sessionStorage.getItem(IP_CACHE_KEY)).toBeNull();
  });
});
