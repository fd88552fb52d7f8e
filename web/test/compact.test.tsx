import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import type { ReactNode } from 'react';
import { LanguageProvider } from '../src/boot/i18n/LanguageProvider';
import CompactDashboard from '../src/desktop/compact/CompactDashboard';
import { CompactSettings } from '../src/desktop/compact/CompactSettings';
import {
  daysLeft,
  formatDuration,
  formatSize,
  formatSpeed,
  maskIp,
  usageOf,
} from '../src/desktop/compact/compactFormat';
import { filterCountries } from '../src/desktop/compact/ServersTab';
import type { CompactDashboardProps } from '../src/desktop/compact/types';
import { ThemeProvider } from '../src/boot/themes/ThemeProvider';
import { OssConfigProvider } from '../src/shared/remoteConfig/OssConfigProvider';
import { SubscriptionProvider, type GroupedNodes } from '../src/shared/SubscriptionProvider';
import {
  acquireTrafficEmitter,
  stopTrafficEmitterIfIdle,
  trafficEmitterHolders,
  trafficEmitterSettled,
} from '../src/shared/hooks/useTrafficStream';
import { LANGUAGE_STORAGE_KEY } from '../src/boot/i18n/languages';
import type { User } from '../src/shared/lib/records';
import { installMockIpc } from './mockIpc';

const NODES: GroupedNodes = {
  countries: [
    { code: 'JP', name: 'Japan' },
    { code: 'US', name: 'United States' },
    { code: 'DE', name: 'Germany' },
  ],
  nodesByCountry: {
    JP: [{ name: 'Tokyo 01', server: '127.0.0.1', protocol: 'vmess' }],
    US: [{ name: 'LA via jp-relay', server: '127.0.0.1', protocol: 'trojan' }],
    DE: [{ name: 'Frankfurt', server: '127.0.0.1', protocol: 'ss' }],
  },
  totalCount: 3,
  protocolStats: [],
};

const USER: User = {
  email: 'demo@tavrel.test',
  transfer_enable: 100 * 1024 ** 3,
  upload_traffic: 10 * 1024 ** 3,
  download_traffic: 80 * 1024 ** 3,
  expired_at: null,
  plan_id: 1,
  balance: 0,
  commission_balance: 0,
  uuid: 'u',
  banned: false,
  subscribe_token: null,
  subscribe_url: '',
  reset_day: 12,
  plan_name: 'Pro',
};

const en = (key: string) => ({ hours: 'h', minutes: 'm', seconds: 's' })[key] ?? key;

describe('compact figures', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [512, '512.00 B'],
    [1536, '1.50 KB'],
    [5 * 1024 ** 5, '5120.00 TB'],
  ])('size %d is %s', (n, text) => expect(formatSize(n)).toBe(text));

  it.each([
    [512.4, '512 B/s'],
    [2048, '2.0 kB/s'],
    [3 * 1_048_576, '3.0 MB/s'],
  ])('speed %d is %s', (n, text) => expect(formatSpeed(n)).toBe(text));

  it.each([
    ['203.0.113.45', '203.0.**.***'],
    ['2001:db8::1', '2001:db8::1'],
    ['10.1', '10.1'],
  ])('address %s shows as %s', (ip, shown) => expect(maskIp(ip)).toBe(shown));

  it('durations, days left and usage', () => {
    expect(formatDuration(3725, en)).toBe('1 h 2 m');
    expect(formatDuration(65, en)).toBe('1 m 5 s');
    const now = Date.UTC(2026, 0, 1);
    expect(daysLeft(null, now)).toBe('∞');
    expect(daysLeft(now / 1000 - 86_400, now)).toBe('0');
    // Whole days, rounded down as on every other screen.
    expect(daysLeft(now / 1000 + 86_400 + 1, now)).toBe('1');
    expect(usageOf(USER).share).toBe(90);
    expect(usageOf({ transfer_enable: 0, upload_traffic: 5 }).share).toBe(0);
  });

  it('search "jp" keeps the country JP and any country with a node holding jp', () => {
    expect(filterCountries(NODES, 'jp').map((c) => c.code)).toEqual(['JP', 'US']);
    expect(filterCountries(NODES, 'GERM').map((c) => c.code)).toEqual(['DE']);
  });
});

describe('traffic emitter references', () => {
  it('the first holder starts it and only the last one to let go stops it', async () => {
    const ipc = installMockIpc({ start_traffic_events: () => null, stop_traffic_events: () => null });
    const a = acquireTrafficEmitter();
    const b = acquireTrafficEmitter();
    a();
    a(); // a second release of the same hold changes nothing
    await trafficEmitterSettled();
    expect(ipc.calls.map((c) => c.cmd)).toEqual(['start_traffic_events']);
    b();
    await trafficEmitterSettled();
    expect(ipc.calls.map((c) => c.cmd)).toEqual(['start_traffic_events', 'stop_traffic_events']);
    expect(trafficEmitterHolders()).toBe(0);
  });

  it('a screen that shows no traffic stops the emitter only while nobody holds it', async () => {
    const ipc = installMockIpc({ start_traffic_events: () => null, stop_traffic_events: () => null });
    const hold = acquireTrafficEmitter();
    expect(await hold.started).toBe(true);
    stopTrafficEmitterIfIdle();
    await trafficEmitterSettled();
    expect(ipc.calls.map((c) => c.cmd)).toEqual(['start_traffic_events']);
    hold();
    stopTrafficEmitterIfIdle();
    await trafficEmitterSettled();
    expect(ipc.calls.map((c) => c.cmd)).toEqual(['start_traffic_events', 'stop_traffic_events', 'stop_traffic_events']);
  });
});

function wrap(children: ReactNode) {
  return (
    <ThemeProvider>
      <LanguageProvider>
        <OssConfigProvider>
          <SubscriptionProvider>{children}</SubscriptionProvider>
        </OssConfigProvider>
      </LanguageProvider>
    </ThemeProvider>
  );
}

function props(over: Partial<CompactDashboardProps> = {}): CompactDashboardProps {
  return {
    user: USER,
    state: 'disconnected',
    location: null,
    node: null,
    availableCountries: [],
    userCountryCode: null,
    proxyIpObtained: false,
    connectedAt: null,
    realIp: { ip: '203.0.113.45', country: 'X', countryCode: 'XX', city: '', isp: '' },
    proxyIp: null,
    connect: vi.fn(async () => {}),
    disconnect: vi.fn(async () => {}),
    onLogout: vi.fn(),
    viewToggle: vi.fn(),
    onLocationChange: vi.fn(),
    ...over,
  };
}

describe('CompactDashboard', () => {
  it('a chosen server connects; "Fastest" while connected keeps the active card until disconnected', async () => {
    installMockIpc({ get_nodes_grouped_by_country: () => NODES });
    const p = props();
    const { rerender } = render(wrap(<CompactDashboard {...p} />));
    fireEvent.click(screen.getByTestId('nav-countries'));
    const jp = await screen.findByText('Japan');
    fireEvent.click(within(jp.closest('[data-testid="country-card"]') as HTMLElement).getByText('Connect'));
    expect(p.onLocationChange).toHaveBeenCalledWith(
      { id: 'JP', country: 'Japan', flagCode: 'JP' },
      NODES.nodesByCountry.JP[0],
    );
    expect(p.connect).toHaveBeenCalledWith({ id: 'JP', country: 'Japan', flagCode: 'JP' }, NODES.nodesByCountry.JP[0]);
    expect(screen.getByTestId('compact-dashboard').dataset.tab).toBe('home');

    const connected = {
      ...p,
      state: 'connected' as const,
      location: { id: 'JP', country: 'Japan', flagCode: 'JP' },
      node: NODES.nodesByCountry.JP[0],
    };
    rerender(wrap(<CompactDashboard {...connected} />));
    fireEvent.click(screen.getByTestId('nav-countries'));
    fireEvent.click(await screen.findByTestId('fastest-card'));
    expect(p.onLocationChange).toHaveBeenLastCalledWith(null, null);
    expect(p.connect).toHaveBeenCalledTimes(1);
    expect(within(screen.getByTestId('quick-connect')).getByText('Japan')).toBeTruthy();

    rerender(wrap(<CompactDashboard {...connected} state="disconnected" />));
    expect(within(screen.getByTestId('quick-connect')).getByText('Fastest Server')).toBeTruthy();
  });

  it('the details sheet holds the traffic emitter while open and shows the masked address', async () => {
    const ipc = installMockIpc({
      get_nodes_grouped_by_country: () => NODES,
      start_traffic_events: () => null,
      stop_traffic_events: () => null,
    });
    render(wrap(<CompactDashboard {...props({ connectedAt: Date.now() - 3725_000 })} />));
    fireEvent.click(screen.getByTestId('usage-card'));
    await screen.findByTestId('connection-details', {}, { timeout: 8000 });
    expect(screen.getByTestId('local-ip').textContent).toBe('203.0.**.***');
    expect(screen.getByTestId('connection-duration').textContent).toBe('1 h 2 m');
    await waitFor(() => expect(trafficEmitterHolders()).toBe(1));
    await act(async () =>
      ipc.emit('traffic-update', {
        upload_speed: 10,
        download_speed: 2048,
        upload_total: 0,
        download_total: 0,
        timestamp: 1,
      }),
    );
    expect(screen.getByTestId('download-speed').textContent).toBe('2.0 kB/s');
    fireEvent.click(screen.getByLabelText('Back'));
    await waitFor(() => expect(trafficEmitterHolders()).toBe(0));
    await trafficEmitterSettled();
    expect(ipc.calls.filter((c) => c.cmd.endsWith('_traffic_events')).map((c) => c.cmd)).toEqual([
      'start_traffic_events',
      'stop_traffic_events',
    ]);
  }, 30_000);
});

describe('CompactSettings', () => {
  it('without an account shows Guest, Free Plan, 0 B / 0 B, never-expiring and "-"', () => {
    render(wrap(<CompactSettings user={null} onLogout={() => {}} onNavigate={() => {}} />));
    const card = screen.getByTestId('account-card');
    for (const text of ['Guest', 'Free Plan', '0 B / 0 B', 'Never expires', '-'])
      expect(within(card).getByText(text)).toBeTruthy();
  });

  it('an unlisted page language shows English; the sheet switches the page language', async () => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, 'nl');
    const onNavigate = vi.fn();
    render(wrap(<CompactSettings user={USER} onLogout={() => {}} onNavigate={onNavigate} />));
    expect(screen.getByTestId('language-value').textContent).toContain('English');
    fireEvent.click(screen.getByTestId('language-value'));
    fireEvent.click(within(await screen.findByTestId('language-sheet')).getByText('Deutsch'));
    await waitFor(() => expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('de'));
    expect(screen.getByTestId('language-value').textContent).toContain('Deutsch');
    fireEvent.click(
      screen
        .getAllByRole('button')
        .find((b) => b.textContent?.includes('Meldungen') || b.textContent?.includes('Benachrichtigungen'))!,
    );
    expect(onNavigate).toHaveBeenCalledWith('notices');
  });
});

describe("CompactDashboard and the wide screen's view", () => {
  it('opens the panel the wide screen had open and closes it there too', async () => {
    installMockIpc({ get_nodes_grouped_by_country: () => NODES, get_notices: () => [] });
    const p = props({ currentView: 'notices' });
    render(wrap(<CompactDashboard {...p} />));
    const close = await screen.findByRole('button', { name: 'Close' }, { timeout: 8000 });
    fireEvent.click(close);
    expect(p.viewToggle).toHaveBeenCalledWith('notices');
  }, 30_000);
});
