import { describe, expect, it } from 'vitest';
import { act, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import { LanguageProvider } from '../src/boot/i18n/LanguageProvider';
import { ThemeProvider } from '../src/boot/themes/ThemeProvider';
import MobileApp from '../src/mobile/MobileApp';
import { useMobileConnection, type MobileTimings } from '../src/mobile/useMobileConnection';
import { installMockIpc, type CommandHandler } from './mockIpc';

const FAST: MobileTimings = {
  vpnSettle: 5,
  selectAfterVpn: 5,
  coreSettle: 5,
  reselectLookup: 5,
  proxyLookup: 5,
  disconnectSettle: 1,
};
const CONFIG = `mixed-port: 7890\n${'#'.repeat(120)}\nproxies: []\n`;
const TOKYO = { name: 'Tokyo 01', server: '127.0.0.1', protocol: 'vmess' };
const JP = { id: 'JP', country: 'Japan', flagCode: 'JP' };

function phone(platform: 'android' | 'ios' | 'windows', extra: Record<string, CommandHandler> = {}) {
  let now = '';
  return installMockIpc({
    'plugin:vpn|getPlatformInfo': () => ({ platformType: platform }),
    'plugin:vpn|startVpn': () => ({ success: true, message: 'ok' }),
    'plugin:vpn|getVpnStatus': () => ({ running: true, status: 'running', lastError: null }),
    'plugin:vpn|stopVpn': () => ({ success: true }),
    get_config_content: () => CONFIG,
    fetch_and_save_subscription: () => ({}),
    select_proxy: ({ proxy }) => {
      now = String(proxy);
      return null;
    },
    get_proxy_groups: () => [{ name: '🚀 节点选择', now }],
    get_core_status: () => ({ running: false }),
    start_core: () => null,
    reload_config: () => null,
    enable_system_proxy: () => null,
    disable_system_proxy: () => null,
    get_real_ip: () => ({ ip: '198.51.100.7', country: 'Home', countryCode: 'NL', city: '', isp: '' }),
    get_proxy_ip: () => ({ ip: '203.0.113.9', country: 'Japan', countryCode: 'jp', city: 'Tokyo', isp: '' }),
    get_nodes_grouped_by_country: () => ({
      countries: [{ code: 'JP', name: 'Japan' }],
      nodesByCountry: { JP: [TOKYO] },
      totalCount: 1,
      protocolStats: [],
    }),
    init_oss_config: () => ({
      bestApi: 'http://127.0.0.1:1',
      version: { windows: '0.0.1', macos: '0.0.1', android: '0.0.1', ios: '0.0.1' },
    }),
    start_user_refresh: () => null,
    preload_user_data: () => null,
    get_notices: () => [],
    logout: () => null,
    check_session: () => true,
    get_user_info: () => ({
      email: 'demo@tavrel.test',
      transfer_enable: 1,
      upload_traffic: 0,
      download_traffic: 0,
      expired_at: null,
      reset_day: null,
      plan_name: 'Pro',
    }),
    ...extra,
  });
}

const cmds = (ipc: ReturnType<typeof installMockIpc>) => ipc.calls.map((c) => c.cmd);

describe('phone connect flow', () => {
  it('on Android starts the VPN service with the configuration and then selects the node', async () => {
    const ipc = phone('android');
    const { result } = renderHook(() => useMobileConnection(FAST));
    await act(() => result.current.connect(JP, TOKYO));
    expect(result.current.connectionState).toBe('connected');
    const start = ipc.calls.find((c) => c.cmd === 'plugin:vpn|startVpn')!;
    expect(start.args).toEqual({ nodeName: 'Tokyo 01', configContent: CONFIG });
    expect(cmds(ipc)).toContain('select_proxy');
    expect(cmds(ipc)).not.toContain('enable_system_proxy');
    // the proxy address lookup names the country: "jp" becomes JP
    await waitFor(() => expect(result.current.proxyIp?.ip).toBe('203.0.113.9'));
    expect(result.current.activeLocation).toEqual(JP);
  });

  it('a configuration of 99 characters never reaches the plug-in', async () => {
    const ipc = phone('android', { get_config_content: () => 'x'.repeat(99) });
    const { result } = renderHook(() => useMobileConnection(FAST));
    await act(() => result.current.connect(JP, TOKYO));
    expect(result.current.connectionState).toBe('disconnected');
    expect(result.current.activeLocation).toBeNull();
    expect(cmds(ipc)).not.toContain('plugin:vpn|startVpn');
  });

  it('downloads the subscription once when no configuration is stored yet', async () => {
    let stored = false;
    const ipc = phone('android', {
      get_config_content: () => {
        if (!stored) throw 'no config';
        return CONFIG;
      },
      fetch_and_save_subscription: () => {
        stored = true;
        return {};
      },
    });
    const { result } = renderHook(() => useMobileConnection(FAST));
    await act(() => result.current.connect(null, null));
    expect(result.current.connectionState).toBe('connected');
    expect(result.current.activeLocation?.id).toBe('auto');
    await waitFor(() => expect(result.current.activeLocation?.id).toBe('JP')); // named by the proxy address
    expect(ipc.calls.find((c) => c.cmd === 'plugin:vpn|startVpn')!.args).toEqual({ configContent: CONFIG });
  });

  it.each([
    [{ running: false, status: 'connecting' }, 'connected'],
    [{ running: false, status: 'stopped', lastError: 'denied' }, 'disconnected'],
  ])('VPN status %j after the wait counts as %s', async (status, state) => {
    phone('android', { 'plugin:vpn|getVpnStatus': () => status });
    const { result } = renderHook(() => useMobileConnection(FAST));
    await act(() => result.current.connect(JP, TOKYO));
    expect(result.current.connectionState).toBe(state);
  });

  it('choosing another node while connected on Android switches in place', async () => {
    const ipc = phone('android');
    const { result } = renderHook(() => useMobileConnection(FAST));
    await act(() => result.current.connect(JP, TOKYO));
    const starts = cmds(ipc).filter((c) => c === 'plugin:vpn|startVpn').length;
    const osaka = { name: 'Osaka 02', server: '127.0.0.1', protocol: 'trojan' };
    await act(() => result.current.connect(JP, osaka));
    expect(cmds(ipc).filter((c) => c === 'plugin:vpn|startVpn').length).toBe(starts);
    expect(cmds(ipc)).not.toContain('plugin:vpn|stopVpn');
    expect(result.current.activeNode).toEqual(osaka);
    expect(ipc.calls.filter((c) => c.cmd === 'select_proxy').at(-1)!.args).toEqual({
      group: '🚀 节点选择',
      proxy: 'Osaka 02',
    });
  });

  it('elsewhere starts the core when needed, selects the automatic choice, turns the system proxy on', async () => {
    const ipc = phone('ios');
    const { result } = renderHook(() => useMobileConnection(FAST));
    await act(() => result.current.connect(null, null));
    expect(result.current.connectionState).toBe('connected');
    expect(cmds(ipc)).toEqual(
      expect.arrayContaining(['get_core_status', 'start_core', 'reload_config', 'enable_system_proxy']),
    );
    expect(ipc.calls.filter((c) => c.cmd === 'select_proxy').map((c) => c.args)).toEqual([
      { group: '🚀 节点选择', proxy: '♻️ 自动选择' },
    ]);
    await act(() => result.current.disconnect());
    expect(cmds(ipc)).toContain('disable_system_proxy');
    expect(result.current.connectionState).toBe('disconnected');
  });

  it('where the platform question goes unanswered, connect and disconnect use the system proxy', async () => {
    const ipc = phone('ios', { 'plugin:vpn|getPlatformInfo': () => Promise.reject('not handled') });
    const { result } = renderHook(() => useMobileConnection(FAST));
    await act(() => result.current.connect(JP, TOKYO));
    expect(result.current.connectionState).toBe('connected');
    await act(() => result.current.disconnect());
    expect(cmds(ipc).filter((c) => c.endsWith('system_proxy'))).toEqual([
      'enable_system_proxy',
      'disable_system_proxy',
    ]);
  });

  it.each([
    ['the core did not keep the node', 'ios', { get_proxy_groups: () => [{ name: '🚀 节点选择', now: 'Elsewhere' }] }],
    ['the node cannot be selected', 'android', { select_proxy: () => Promise.reject('Must be a Selector') }],
    [
      'there are no nodes',
      'ios',
      { get_nodes_grouped_by_country: () => ({ countries: [], nodesByCountry: {}, totalCount: 0, protocolStats: [] }) },
    ],
  ] as Array<[string, 'ios' | 'android', Record<string, CommandHandler>]>)(
    'when %s (%s) the phone ends disconnected with the proxy and VPN off',
    async (_n, platform, extra) => {
      const ipc = phone(platform, extra);
      const { result } = renderHook(() => useMobileConnection(FAST));
      await act(() => result.current.connect(JP, TOKYO));
      expect(result.current.connectionState).toBe('disconnected');
      expect(cmds(ipc)).not.toContain('enable_system_proxy');
      const starts = cmds(ipc).filter((c) => c === 'plugin:vpn|startVpn').length;
      expect(cmds(ipc).filter((c) => c === 'plugin:vpn|stopVpn')).toHaveLength(starts);
    },
  );
});

describe('cancelling a connect', () => {
  it.each(['android', 'ios'] as const)(
    'on %s a disconnect while connecting is not overtaken by the connect',
    async (platform) => {
      let release!: () => void;
      const gate = new Promise<void>((r) => (release = r));
      const ipc = phone(platform, {
        get_config_content: () => gate.then(() => CONFIG),
        get_core_status: () => gate.then(() => ({ running: false })),
      });
      const { result } = renderHook(() => useMobileConnection(FAST));
      let pending!: Promise<void>;
      act(() => {
        pending = result.current.connect(JP, TOKYO);
      });
      await waitFor(() => expect(result.current.connectionState).toBe('connecting'));
      await act(() => result.current.disconnect());
      release();
      await act(() => pending);
      expect(result.current.connectionState).toBe('disconnected');
      expect(result.current.activeLocation).toBeNull();
      // Nothing was left switched on: either never switched on, or switched off again afterwards.
      const list = cmds(ipc);
      const on = platform === 'android' ? 'plugin:vpn|startVpn' : 'enable_system_proxy';
      const off = platform === 'android' ? 'plugin:vpn|stopVpn' : 'disable_system_proxy';
      expect(list.includes(on) ? list.lastIndexOf(off) > list.lastIndexOf(on) : true).toBe(true);
    },
  );
});

describe('MobileApp', () => {
  it('signed in on Android: quick connect from the compact dashboard, then disconnect', async () => {
    window.__TAVREL_OS__ = { platform: 'android' };
    const ipc = phone('android');
    render(
      <ThemeProvider>
        <LanguageProvider>
          <MobileApp timings={FAST} />
        </LanguageProvider>
      </ThemeProvider>,
    );
    fireEvent.click(await screen.findByText('Quick Connect', {}, { timeout: 8000 }));
    await screen.findByText('Disconnect', {}, { timeout: 8000 });
    expect(cmds(ipc)).toContain('plugin:vpn|startVpn');
    fireEvent.click(screen.getByText('Disconnect'));
    await waitFor(() => expect(cmds(ipc)).toContain('plugin:vpn|stopVpn'));
    expect(await screen.findByText('Quick Connect')).toBeTruthy();
    delete window.__TAVREL_OS__;
  }, 30_000);
});
