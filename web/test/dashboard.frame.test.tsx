import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { ThemeProvider } from '../src/boot/themes/ThemeProvider';
import { LanguageProvider } from '../src/boot/i18n/LanguageProvider';
import { SubscriptionProvider, type GroupedNodes } from '../src/shared/SubscriptionProvider';
import { OssConfigProvider } from '../src/shared/remoteConfig/OssConfigProvider';
import { ToastProvider } from '../src/shared/toast/ToastProvider';
import Dashboard from '../src/desktop/dashboard/Dashboard';
import { TrafficGraph } from '../src/desktop/dashboard/traffic/TrafficGraph';
import { openSupport } from '../src/desktop/dashboard/SideRail';
import { buildChatUrl, type OssConfig } from '../src/shared/remoteConfig/OssConfigProvider';
import type { User } from '../src/shared/lib/records';
import { listenerCount } from '../src/ipc';
import { installMockIpc, type CommandHandler } from './mockIpc';

function manyNodes(n: number): GroupedNodes {
  const codes = ['JP', 'US', 'SG', 'HK', 'DE'];
  const nodesByCountry: GroupedNodes['nodesByCountry'] = {};
  for (let i = 0; i < n; i++) {
    const c = codes[i % codes.length];
    (nodesByCountry[c] ??= []).push({
      name: `${c} node ${i}`,
      server: `s${i}.example`,
      protocol: i % 2 ? 'vmess' : 'trojan',
    });
  }
  return {
    countries: codes.map((code) => ({ code, name: `Country ${code}` })),
    nodesByCountry,
    totalCount: n,
    protocolStats: [
      { protocol: 'vmess', count: n / 2 },
      { protocol: 'trojan', count: n / 2 },
    ],
  };
}

function commands(nodes: GroupedNodes): Record<string, CommandHandler> {
  return {
    get_nodes_grouped_by_country: () => nodes,
    get_real_ip: () => ({ ip: '1.2.3.4', country: 'Taiwan', countryCode: 'TW', city: '', isp: 'ISP' }),
    get_core_status: () => ({ running: true }),
    get_proxies: () => ({}),
    get_tun_status: () => false,
    get_proxy_mode: () => 'rule',
    open_external_url: () => null,
  };
}

// The providers the desktop root gives the dashboard (the toasts come from its screen shell): a
// panel that raises toasts and loads before a test ends would otherwise take the whole tree down.
function renderDashboard() {
  return render(
    <ThemeProvider>
      <LanguageProvider>
        <OssConfigProvider>
          <ToastProvider>
            <SubscriptionProvider>
              <Dashboard user={null} onLogout={() => {}} />
            </SubscriptionProvider>
          </ToastProvider>
        </OssConfigProvider>
      </LanguageProvider>
    </ThemeProvider>,
  );
}

describe('dashboard frame', () => {
  afterEach(() => {
    vi.useRealTimers();
    window.__devModeEnabled__ = false;
  });

  it('lists a thousand nodes while keeping only the visible rows in the page', async () => {
    // jsdom lays nothing out: give the scroller the height it has in the window.
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(480);
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(236);
    installMockIpc(commands(manyNodes(1000)));
    renderDashboard();
    await waitFor(() => expect(screen.getByTestId('country-JP')).toBeTruthy());
    expect(screen.getByText('All (1000)')).toBeTruthy();
    fireEvent.click(screen.getByTestId('country-JP'));
    await waitFor(() => expect(screen.getAllByTestId('node-row').length).toBeGreaterThan(3));
    expect(screen.getAllByTestId('node-row').length).toBeLessThan(40);
  });

  it('the rail item opens and closes its panel; the support item opens the built-in link', async () => {
    const ipc = installMockIpc(commands(manyNodes(5)));
    renderDashboard();
    const dash = screen.getByTestId('dashboard');
    fireEvent.click(screen.getByTestId('rail-rules'));
    expect(dash.getAttribute('data-view')).toBe('rules');
    fireEvent.click(screen.getByTestId('rail-rules'));
    expect(dash.getAttribute('data-view')).toBe('dashboard');
    fireEvent.click(screen.getByTestId('rail-support'));
    await waitFor(() => expect(ipc.calls.some((c) => c.cmd === 'open_external_url')).toBe(true));
    expect(dash.getAttribute('data-view')).toBe('dashboard');
  });

  it('ten quick right-clicks unlock developer mode; a pause of 3 s starts the count again', () => {
    vi.useFakeTimers();
    installMockIpc(commands(manyNodes(5)));
    renderDashboard();
    const settings = screen.getByTestId('rail-settings');
    for (let i = 0; i < 9; i++) fireEvent.contextMenu(settings);
    act(() => void vi.advanceTimersByTime(3001));
    fireEvent.contextMenu(settings);
    expect(window.__devModeEnabled__).not.toBe(true);
    for (let i = 0; i < 9; i++) fireEvent.contextMenu(settings);
    expect(window.__devModeEnabled__).toBe(true);
  });

  it('a narrow window shows the compact dashboard and keeps the view when it widens again', async () => {
    installMockIpc(commands(manyNodes(5)));
    renderDashboard();
    fireEvent.click(screen.getByTestId('rail-invite'));
    // The panel is drawn before the window narrows (whether it had loaded by then used to depend on
    // the machine's speed).
    await screen.findByTestId('panel-invite', {}, { timeout: 25_000 });
    const width = window.innerWidth;
    try {
      act(() => {
        (window as { innerWidth: number }).innerWidth = 600;
        window.dispatchEvent(new Event('resize'));
      });
      // The compact dashboard is its own lazily loaded module: on a busy machine its first import
      // alone has taken more than 10 s under the test runner's transform.
      await waitFor(() => expect(screen.getByTestId('compact-dashboard')).toBeTruthy(), { timeout: 25_000 });
      act(() => {
        (window as { innerWidth: number }).innerWidth = 1100;
        window.dispatchEvent(new Event('resize'));
      });
      expect(screen.getByTestId('dashboard').getAttribute('data-view')).toBe('invite');
    } finally {
      (window as { innerWidth: number }).innerWidth = width;
    }
  });
});

describe('support chat', () => {
  afterEach(() => {
    delete window.__TAVREL_OS__;
  });

  it.each([
    ['a desktop opens the chat in the in-app browser', 'linux', false, ['open_browser']],
    [
      'a refused in-app browser falls back to the system browser',
      'windows',
      true,
      ['open_browser', 'open_external_url'],
    ],
    ['a phone opens the system browser directly', 'android', false, ['open_external_url']],
  ] as const)('%s', async (_n, platform, refuse, expected) => {
    window.__TAVREL_OS__ = { platform };
    const user = { email: 'demo@tavrel.test', uuid: 'u-1' } as unknown as User;
    const calls: Array<{ cmd: string; url: unknown }> = [];
    installMockIpc({
      open_browser: (a) => {
        calls.push({ cmd: 'open_browser', url: a.url });
        if (refuse) throw 'window refused';
        return null;
      },
      open_external_url: (a) => void calls.push({ cmd: 'open_external_url', url: a.url }),
    });
    await openSupport(user, (email, uuid) => buildChatUrl({ crispId: 'site-1' } as OssConfig, email, uuid));
    expect(calls.map((c) => c.cmd)).toEqual(expected);
    expect(String(calls[0].url)).toContain('website_id=site-1');
    expect(String(calls[0].url)).toContain('user_email=demo%40tavrel.test');
  });
});

describe('traffic graph', () => {
  it('listens only while connected and leaves no listener behind', async () => {
    const ipc = installMockIpc({ start_traffic_events: () => null, stop_traffic_events: () => null });
    const { rerender, unmount } = render(<TrafficGraph isConnected={false} />);
    expect(ipc.calls.map((c) => c.cmd)).toEqual(['stop_traffic_events']);
    rerender(<TrafficGraph isConnected />);
    await waitFor(() => expect(listenerCount('traffic-update')).toBe(1));
    act(() => ipc.emit('traffic-update', { upload_speed: 2048, download_speed: 10240 }));
    expect(screen.getByTestId('traffic-down').textContent).toContain('10 KB/s');
    expect(screen.getByTestId('traffic-up').textContent).toContain('2 KB/s');
    // a hidden window freezes the graph
    act(() => ipc.emit('window-visibility', { visible: false }));
    act(() => ipc.emit('traffic-update', { upload_speed: 0, download_speed: 99 * 1024 }));
    expect(screen.getByTestId('traffic-down').textContent).toContain('10 KB/s');
    act(() => ipc.emit('window-visibility', { visible: true }));
    rerender(<TrafficGraph isConnected={false} />);
    expect(screen.getByTestId('traffic-down').textContent).toContain('0 KB/s');
    unmount();
    expect(listenerCount('traffic-update')).toBe(0);
  });
});
