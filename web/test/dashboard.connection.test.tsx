import { afterEach, describe, expect, it, vi } from 'vitest';
import { Profiler } from 'react';
import { act, render, renderHook, screen, waitFor } from '@testing-library/react';
import { useConnection } from '../src/desktop/dashboard/useConnection';
import { formatConnectionTime } from '../src/desktop/dashboard/types';
import { StatusStrip } from '../src/desktop/dashboard/StatusStrip';
import { LanguageProvider } from '../src/boot/i18n/LanguageProvider';
import {
  PREFERRED_AUTO_MEMBER as AUTO_PROXY,
  PREFERRED_SELECT_GROUP as SELECT_GROUP,
} from '../src/shared/lib/nodeSelection';
import type { GroupedNodes } from '../src/shared/SubscriptionProvider';
import { installMockIpc, type CommandHandler } from './mockIpc';

const NODE = { name: 'Tokyo 01', server: 'jp1.example', protocol: 'vmess' };
const JP = { id: 'JP', country: 'Japan', flagCode: 'JP' };

/** A command that answers only when the test lets it. */
function gate<T>(value: T) {
  let open!: () => void;
  let fail!: (e: unknown) => void;
  const promise = new Promise<T>((resolve, reject) => {
    open = () => resolve(value);
    fail = reject;
  });
  return { handler: (() => promise) as CommandHandler, open, fail };
}

const NODES: GroupedNodes = {
  countries: [{ code: 'JP', name: 'Japan' }],
  nodesByCountry: { JP: [NODE] },
  totalCount: 1,
  protocolStats: [],
};

/** The hook with nodes, once its start-up core check is done; the calls list starts empty. */
async function mounted(ipc: { calls: Array<{ cmd: string }> }) {
  const hook = renderHook(() => useConnection(NODES));
  await waitFor(() => expect(ipc.calls.some((c) => c.cmd === 'get_core_status')).toBe(true));
  await act(async () => {});
  ipc.calls.length = 0;
  return hook;
}

function baseCommands(extra: Record<string, CommandHandler> = {}): Record<string, CommandHandler> {
  // The group keeps what was selected last, as the core does.
  let now = 'whatever';
  return {
    get_real_ip: () => ({ ip: '1.2.3.4', country: 'Taiwan', countryCode: 'TW', city: '', isp: 'ISP' }),
    get_proxy_ip: () => ({ ip: '5.6.7.8', country: 'Japan', countryCode: 'JP', city: '', isp: 'X' }),
    get_core_status: () => ({ running: true }),
    start_core: () => null,
    reload_config: () => null,
    select_proxy: ({ proxy }) => {
      now = String(proxy);
      return null;
    },
    get_proxy_groups: () => [{ name: SELECT_GROUP, now }],
    enable_system_proxy: () => null,
    disable_system_proxy: () => null,
    ...extra,
  };
}

const cmds = (ipc: { calls: Array<{ cmd: string }> }) => ipc.calls.map((c) => c.cmd);

describe('connect flow', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('selects the node, reads it back, switches the proxy on', async () => {
    const ipc = installMockIpc(baseCommands());
    const { result } = await mounted(ipc);
    await act(() => result.current.connect(JP, NODE));
    expect(result.current.state).toBe('connected');
    expect(result.current.location).toEqual(JP);
    const selects = ipc.calls.filter((c) => c.cmd === 'select_proxy');
    expect(selects.map((c) => c.args)).toEqual([{ group: SELECT_GROUP, proxy: 'Tokyo 01' }]);
    expect(cmds(ipc)).not.toContain('start_core');
    expect(cmds(ipc).indexOf('get_proxy_groups')).toBeLessThan(cmds(ipc).indexOf('enable_system_proxy'));
  });

  it('asks once more when the first switch did not stick', async () => {
    let selects = 0;
    const ipc = installMockIpc(
      baseCommands({
        select_proxy: () => {
          selects += 1;
          return null;
        },
        get_proxy_groups: () => [{ name: SELECT_GROUP, now: selects >= 2 ? 'Tokyo 01' : 'Elsewhere' }],
      }),
    );
    const { result } = await mounted(ipc);
    await act(() => result.current.connect(JP, NODE));
    expect(result.current.state).toBe('connected');
    expect(selects).toBe(2);
  });

  it('connects automatically through the auto group and starts a stopped core', async () => {
    const ipc = installMockIpc(baseCommands());
    const { result } = await mounted(ipc);
    ipc.on('get_core_status', () => ({ running: false }));
    vi.useFakeTimers();
    await act(async () => {
      const flow = result.current.connect();
      await vi.advanceTimersByTimeAsync(500);
      await flow;
    });
    expect(result.current.state).toBe('connected');
    expect(result.current.location?.id).toBe('auto');
    const order = cmds(ipc).filter((c) => c !== 'get_real_ip');
    expect(order.slice(0, 5)).toEqual([
      'get_core_status',
      'start_core',
      'reload_config',
      'get_proxy_groups',
      'select_proxy',
    ]);
    expect(ipc.calls.filter((c) => c.cmd === 'select_proxy').map((c) => c.args)).toEqual([
      { group: SELECT_GROUP, proxy: AUTO_PROXY },
    ]);
  });

  it.each([
    ['a configuration without a selection group', { get_proxy_groups: () => [], get_rules: () => [] }],
    [
      'a selection the core refuses',
      {
        select_proxy: () => {
          throw 'no such proxy';
        },
      },
    ],
    ['a selection the core never keeps', { get_proxy_groups: () => [{ name: SELECT_GROUP, now: 'Elsewhere' }] }],
    [
      'a failing system proxy',
      {
        enable_system_proxy: () => {
          throw 'denied';
        },
      },
    ],
    [
      'a failing core start',
      {
        get_core_status: () => ({ running: false }),
        start_core: () => {
          throw 'E2001';
        },
      },
    ],
  ] as Array<[string, Record<string, CommandHandler>]>)('%s ends disconnected', async (_n, extra) => {
    const ipc = installMockIpc(baseCommands());
    const { result } = await mounted(ipc);
    for (const [cmd, handler] of Object.entries(extra)) ipc.on(cmd, handler);
    await act(() => result.current.connect(JP, NODE));
    expect(result.current.state).toBe('disconnected');
    expect(result.current.location).toBeNull();
    if (!('enable_system_proxy' in extra)) expect(cmds(ipc)).not.toContain('enable_system_proxy');
  });

  it.each([
    ['no subscription', null],
    ['an empty subscription', { ...NODES, countries: [], nodesByCountry: {}, totalCount: 0 }],
  ] as Array<[string, GroupedNodes | null]>)('with %s, connect changes nothing', async (_n, nodes) => {
    const ipc = installMockIpc(baseCommands());
    const { result } = renderHook(() => useConnection(nodes));
    await act(() => result.current.connect());
    expect(result.current.state).toBe('disconnected');
    expect(result.current.location).toBeNull();
    expect(cmds(ipc).filter((c) => c !== 'get_real_ip')).toEqual([]);
  });

  it('two quick clicks start one flow', async () => {
    const g = gate(null);
    const ipc = installMockIpc(baseCommands({ enable_system_proxy: g.handler }));
    const { result } = await mounted(ipc);
    let a!: Promise<void>;
    act(() => {
      a = result.current.connect();
      void result.current.connect();
    });
    await waitFor(() => expect(cmds(ipc)).toContain('enable_system_proxy'));
    g.open();
    await act(() => a);
    expect(ipc.calls.filter((c) => c.cmd === 'get_core_status')).toHaveLength(1);
  });

  it('a disconnect pressed while connecting wins: the proxy is switched back off', async () => {
    const g = gate(null);
    const ipc = installMockIpc(baseCommands({ enable_system_proxy: g.handler }));
    const { result } = await mounted(ipc);
    let flow!: Promise<void>;
    act(() => {
      flow = result.current.connect(JP, NODE);
    });
    await waitFor(() => expect(cmds(ipc)).toContain('enable_system_proxy'));
    await act(() => result.current.disconnect());
    g.open();
    await act(() => flow);
    expect(result.current.state).toBe('disconnected');
    const tail = cmds(ipc).filter((c) => c.endsWith('system_proxy'));
    // the cancel's own switch-off, then the superseded connect's switch-off after its late enable
    expect(tail).toEqual(['enable_system_proxy', 'disable_system_proxy', 'disable_system_proxy']);
  });

  it('a disconnect before the switch means the proxy is never switched on', async () => {
    const g = gate({ running: true });
    const ipc = installMockIpc(baseCommands({ get_core_status: g.handler }));
    const { result } = await mounted(ipc);
    let flow!: Promise<void>;
    act(() => {
      flow = result.current.connect();
    });
    await act(() => result.current.disconnect());
    g.open();
    await act(() => flow);
    expect(cmds(ipc)).not.toContain('enable_system_proxy');
    expect(cmds(ipc)).not.toContain('select_proxy');
    expect(result.current.state).toBe('disconnected');
  });

  it('a newer connect keeps the proxy on when an abandoned one finishes late', async () => {
    const first = gate(null);
    let enables = 0;
    const ipc = installMockIpc(
      baseCommands({
        enable_system_proxy: (args) => {
          enables += 1;
          return enables === 1 ? first.handler(args) : null;
        },
      }),
    );
    const { result } = await mounted(ipc);
    let flowA!: Promise<void>;
    act(() => {
      flowA = result.current.connect(JP, NODE);
    });
    await waitFor(() => expect(enables).toBe(1));
    await act(() => result.current.disconnect());
    await act(() => result.current.connect());
    expect(result.current.state).toBe('connected');
    first.open();
    await act(() => flowA);
    expect(result.current.state).toBe('connected');
    expect(result.current.location?.id).toBe('auto');
    expect(cmds(ipc).filter((c) => c === 'disable_system_proxy')).toHaveLength(1);
  });

  it('follows core status events', async () => {
    const g = gate(null);
    const ipc = installMockIpc(baseCommands({ enable_system_proxy: g.handler }));
    const { result } = await mounted(ipc);
    act(() => {
      void result.current.connect(JP, NODE);
    });
    await waitFor(() => expect(cmds(ipc)).toContain('enable_system_proxy'));
    // The core coming up is not yet the node selected and the proxy on.
    act(() => ipc.emit('core-status-change', { connected: true, coreRunning: true }));
    expect(result.current.state).toBe('connecting');
    act(() => ipc.emit('core-status-change', { connected: false, coreRunning: false }));
    expect(result.current.state).toBe('disconnected');
    // the location is kept and the proxy is left alone
    expect(result.current.location).toEqual(JP);
    expect(cmds(ipc)).not.toContain('disable_system_proxy');
  });

  it('starts the core early once nodes exist, and reads the real address once', async () => {
    const ipc = installMockIpc(baseCommands({ get_core_status: () => ({ running: false }) }));
    vi.useFakeTimers();
    const { result } = renderHook(() => useConnection(NODES));
    await act(() => vi.advanceTimersByTimeAsync(500));
    vi.useRealTimers();
    await waitFor(() => expect(cmds(ipc)).toContain('reload_config'));
    await waitFor(() => expect(result.current.userCountryCode).toBe('TW'));
    expect(result.current.availableCountries).toEqual(['JP']);
  });
});

describe('connection time', () => {
  it.each([
    [0, '00:00:00'],
    [59, '00:00:59'],
    [3600, '01:00:00'],
    [100 * 3600 + 61, '100:01:01'],
  ])('%i s reads %s', (s, text) => expect(formatConnectionTime(s)).toBe(text));

  it('the strip counts each second from the connect, rests while hidden and reads the clock when shown', async () => {
    vi.useFakeTimers({ now: 10_000_000 });
    const ipc = installMockIpc({
      get_tun_status: () => ({ enabled: false }),
      get_core_status: () => ({ running: true }),
      start_traffic_events: () => null,
      stop_traffic_events: () => null,
    });
    let commits = 0;
    const strip = (connectedAt: number, proxyIp: { ip: string } | null = null) => (
      <LanguageProvider>
        <Profiler id="strip" onRender={() => commits++}>
          <StatusStrip
            state="connected"
            location={null}
            node={null}
            connectedAt={connectedAt}
            realIp={null}
            proxyIp={proxyIp as never}
          />
        </Profiler>
      </LanguageProvider>
    );
    const view = render(strip(10_000_000 - 3_599_400));
    const timer = screen.getByTestId('connection-timer');
    expect(timer.textContent).toBe('00:59:59');
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(timer.textContent).toBe('01:00:00');
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(timer.textContent).toBe('01:00:01');
    // The seconds change the text alone: nothing in the strip renders for them.
    commits = 0;
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(timer.textContent).toBe('01:00:03');
    expect(commits).toBe(0);
    // A render of the strip for something else keeps the count.
    view.rerender(strip(10_000_000 - 3_599_400, { ip: '203.0.113.9' }));
    expect(timer.textContent).toBe('01:00:03');
    expect(screen.getByText('203.0.113.9')).toBeTruthy();

    // Hidden, nothing is written; shown again, the count is the clock's.
    act(() => ipc.emit('window-visibility', { visible: false }));
    const writes: MutationRecord[] = [];
    const watch = new MutationObserver((list) => writes.push(...list));
    watch.observe(timer, { subtree: true, childList: true, characterData: true });
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(writes).toHaveLength(0);
    act(() => ipc.emit('window-visibility', { visible: true }));
    expect(timer.textContent).toBe('01:00:08');
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(timer.textContent).toBe('01:00:09');
    // Each second changes the text in place: no node comes or goes.
    expect(writes.every((w) => w.type === 'characterData')).toBe(true);
    watch.disconnect();

    // A new connection starts again from zero.
    view.rerender(strip(Date.now()));
    expect(timer.textContent).toBe('00:00:00');
    view.unmount();
    vi.useRealTimers();
  });
});
