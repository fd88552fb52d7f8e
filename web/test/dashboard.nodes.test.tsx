import { afterEach, describe, expect, it, vi } from 'vitest';
import { LatencyScheduler, RETRY_CEILING_MS, listTestableNodes } from '../src/desktop/dashboard/latency';
import {
  bestOverall,
  bestPerCountry,
  buildRows,
  filterCountries,
  nodeDelayClass,
} from '../src/desktop/dashboard/nodeList';
import type { GroupedNodes } from '../src/shared/SubscriptionProvider';
import { installMockIpc } from './mockIpc';

const DATA: GroupedNodes = {
  countries: [
    { code: 'JP', name: 'Japan' },
    { code: 'US', name: 'United States' },
    { code: 'OTHER', name: 'Other' },
  ],
  nodesByCountry: {
    JP: [
      { name: 'Tokyo 01', server: 'jp1.example', protocol: 'vmess' },
      { name: 'Osaka 02', server: 'jp2.example', protocol: 'trojan' },
    ],
    US: [{ name: 'LA 01', server: 'us1.example', protocol: 'ss' }],
    OTHER: [],
  },
  totalCount: 3,
  protocolStats: [],
};

describe('node list filter', () => {
  const names = (search: string, proto: string | null) =>
    filterCountries(DATA, search, proto).map((c) => `${c.code}:${c.nodes.map((n) => n.name).join('|')}`);

  it.each([
    ['no filter lists countries with nodes', '', null, ['JP:Tokyo 01|Osaka 02', 'US:LA 01']],
    ['a country name match with no node match lists it empty', 'japan', null, ['JP:']],
    ['a node name match lists only that node', 'osaka', null, ['JP:Osaka 02']],
    ['a server match counts', 'us1', null, ['US:LA 01']],
    ['the protocol filter is case-insensitive and drops countries', '', 'VMESS', ['JP:Tokyo 01']],
    ['a country name match lists only matching nodes', 'states', null, ['US:']],
    ['a country code match with a node server match', 'us', null, ['US:LA 01']],
  ] as Array<[string, string, string | null, string[]]>)('%s', (_n, search, proto, expected) => {
    expect(names(search, proto)).toEqual(expected);
  });

  it('computes best delays over all nodes, ignoring filters', () => {
    const results = new Map([
      ['Tokyo 01', 300],
      ['Osaka 02', 120],
      ['LA 01', -1],
    ]);
    const best = bestPerCountry(DATA, results);
    expect(best.get('JP')).toEqual({ node: DATA.nodesByCountry.JP[1], delay: 120 });
    expect(best.get('US')).toEqual({ node: DATA.nodesByCountry.US[0], delay: null });
    expect(bestOverall(results)).toBe(120);
    expect(bestOverall(new Map([['a', -1]]))).toBe(-1);
    expect(bestOverall(new Map())).toBeNull();
  });

  it('expands one country into node rows', () => {
    const rows = buildRows(filterCountries(DATA, '', null), 'JP', true);
    expect(rows.map((r) => r.kind)).toEqual(['fastest', 'country', 'node', 'node', 'country']);
  });

  it.each([
    [-1, 'text-destructive'],
    [99, 'text-accent'],
    [299, 'text-primary'],
    [499, 'text-warning'],
    [500, 'text-destructive'],
  ])('node delay %i is %s', (ms, cls) => expect(nodeDelayClass(ms)).toBe(cls));
});

const PROXIES = {
  'Tokyo 01': { name: 'Tokyo 01', type: 'Vmess' },
  'LA 01': { name: 'LA 01', type: 'Shadowsocks' },
  '🚀 节点选择': { name: '🚀 节点选择', type: 'Selector' },
  '♻️ 自动选择': { name: '♻️ 自动选择', type: 'URLTest' },
  DIRECT: { name: 'DIRECT', type: 'Direct' },
  REJECT: { name: 'REJECT', type: 'REJECT' },
  // The core's other built-ins: REJECT-DROP never answers a test, so testing it never ends the retries.
  'REJECT-DROP': { name: 'REJECT-DROP', type: 'RejectDrop' },
  PASS: { name: 'PASS', type: 'Pass' },
  COMPATIBLE: { name: 'COMPATIBLE', type: 'Compatible' },
  LB: { name: 'LB', type: 'LoadBalance' },
  untyped: { name: 'untyped' },
};

describe('latency tests', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('tests only real nodes', async () => {
    installMockIpc({ get_proxies: () => PROXIES });
    expect(await listTestableNodes()).toEqual(['Tokyo 01', 'LA 01']);
    installMockIpc({ get_proxies: () => 'nonsense' });
    expect(await listTestableNodes()).toEqual([]);
  });

  function setup(delay: (name: string) => number | Error) {
    const results = new Map<string, number>();
    const testing: boolean[] = [];
    const ipc = installMockIpc({
      get_core_status: () => ({ running: true }),
      get_proxies: () => PROXIES,
      test_delay: (args) => {
        const d = delay(String(args.name));
        if (d instanceof Error) throw d.message;
        return { name: args.name, delay: d };
      },
    });
    const scheduler = new LatencyScheduler({
      onResult: (n, d) => results.set(n, d),
      onTesting: (t) => testing.push(t),
      resultOf: (n) => results.get(n),
    });
    const tests = () => ipc.calls.filter((c) => c.cmd === 'test_delay');
    return { results, testing, scheduler, ipc, tests };
  }

  // A started scheduler whose first pass has run: 'LA 01' never answers, 'Tokyo 01' does.
  async function startedWithOneDeadNode() {
    vi.useFakeTimers();
    const started = setup((n) => (n === 'LA 01' ? -1 : 70));
    started.scheduler.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(started.tests()).toHaveLength(2);
    return started;
  }

  it('a full pass stores every result; a rejected test counts as a time-out', async () => {
    const { results, testing, scheduler, tests } = setup((n) => (n === 'LA 01' ? new Error('boom') : 80));
    await scheduler.fullPass();
    expect(Object.fromEntries(results)).toEqual({ 'Tokyo 01': 80, 'LA 01': -1 });
    expect(testing).toEqual([true, false]);
    expect(tests()[0].args).toMatchObject({ timeout: 3000, url: expect.stringMatching(/^http/) });
  });

  it('a pass started during a pass does nothing', async () => {
    const { scheduler, tests } = setup(() => 50);
    await Promise.all([scheduler.fullPass(), scheduler.fullPass()]);
    expect(tests()).toHaveLength(2);
  });

  it('retries only the failed nodes with a growing pause, and stops at the ceiling', async () => {
    const { scheduler, tests } = await startedWithOneDeadNode();
    await vi.advanceTimersByTimeAsync(3000);
    expect(tests()).toHaveLength(3);
    expect(tests()[2].args.name).toBe('LA 01');
    expect(scheduler.currentRetryDelay).toBe(6000);
    await vi.advanceTimersByTimeAsync(5999);
    expect(tests()).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(tests()).toHaveLength(4);
    // Let the chain run out (the periodic full passes reset the pause, so stop them from counting).
    let guard = 0;
    while (scheduler.currentRetryDelay < RETRY_CEILING_MS && guard++ < 100) await vi.advanceTimersByTimeAsync(1000);
    scheduler.stop();
    const before = tests().length;
    await vi.advanceTimersByTimeAsync(600_000);
    expect(tests().length).toBe(before);
  });

  it('paused, it tests nothing; resumed, it runs what fell due and keeps the rest of its schedule', async () => {
    const { scheduler, tests } = await startedWithOneDeadNode();
    scheduler.pause();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(tests()).toHaveLength(2);

    // Back after a minute: the waiting retry goes on, the next full pass keeps its time.
    scheduler.resume();
    await vi.advanceTimersByTimeAsync(3000);
    expect(tests().map((c) => c.args.name)).toEqual(['Tokyo 01', 'LA 01', 'LA 01']);
    await vi.advanceTimersByTimeAsync(60_000 - 3000 - 1);
    expect(tests().filter((c) => c.args.name === 'Tokyo 01')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(tests().filter((c) => c.args.name === 'Tokyo 01')).toHaveLength(2);

    // Hidden past a whole period: the pass runs as soon as it shows.
    scheduler.pause();
    await vi.advanceTimersByTimeAsync(300_000);
    const before = tests().length;
    scheduler.resume();
    await vi.advanceTimersByTimeAsync(0);
    expect(tests().filter((c) => c.args.name === 'Tokyo 01')).toHaveLength(3);
    expect(tests().length).toBeGreaterThan(before);
    scheduler.stop();
  });

  it('a core that never comes up skips the pass', async () => {
    vi.useFakeTimers();
    const { scheduler, ipc, tests } = setup(() => 10);
    ipc.on('get_core_status', () => ({ running: false }));
    const pass = scheduler.fullPass();
    await vi.advanceTimersByTimeAsync(3000);
    await pass;
    expect(ipc.calls.filter((c) => c.cmd === 'get_core_status')).toHaveLength(6);
    expect(tests()).toHaveLength(0);
  });
});
