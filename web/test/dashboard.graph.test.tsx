import { describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import {
  chartTop,
  emptySamples,
  nextMax,
  proxySpeeds,
  pushSample,
  SAMPLE_COUNT,
  withSample,
} from '../src/desktop/dashboard/traffic/model';
import {
  anchorOf,
  clampZoom,
  interpolate,
  isSmallMove,
  targetCountry,
  userPosition,
} from '../src/desktop/dashboard/map/geometry';
import AdvancedPanel from '../src/desktop/panels/AdvancedPanel';
import { installMockIpc } from './mockIpc';
import { monotonePath } from '../src/shared/components/SpeedChart';
import { TrafficGraph } from '../src/desktop/dashboard/traffic/TrafficGraph';
import { trafficEmitterHolders, trafficEmitterSettled } from '../src/shared/hooks/useTrafficStream';
import { LanguageProvider } from '../src/boot/i18n/LanguageProvider';
import { InChinese } from './inChinese';

describe('traffic numbers', () => {
  it('keeps exactly 120 samples, newest last', () => {
    let s = emptySamples();
    s = pushSample(s, { upload: 1, download: 2 }, 1000);
    expect(s).toHaveLength(SAMPLE_COUNT);
    expect(s[SAMPLE_COUNT - 1]).toEqual({ time: 1000, upload: 1, download: 2 });
  });

  it('a quiet connection leaves a flat window as it is; any change moves it', () => {
    const flat = emptySamples();
    expect(withSample(flat, { upload: 0, download: 0 }, 1000)).toBe(flat);
    const moved = withSample(flat, { upload: 0, download: 3 }, 1000);
    expect(moved).not.toBe(flat);
    expect(moved[SAMPLE_COUNT - 1]).toEqual({ time: 1000, upload: 0, download: 3 });
    // The burst still scrolls out sample by sample once the speeds drop back.
    expect(withSample(moved, { upload: 0, download: 0 }, 1500)).not.toBe(moved);
  });

  it('a 500 KB/s burst lifts the range to 1,000 and it decays by 1 % per event', () => {
    let max = nextMax(100, { upload: 0, download: 500 });
    expect(chartTop(max)).toBe(1000);
    max = nextMax(max, { upload: 0, download: 0 });
    expect(chartTop(max)).toBeCloseTo(990);
    for (let i = 0; i < 500; i++) max = nextMax(max, { upload: 0, download: 0 });
    expect(chartTop(max)).toBe(100);
  });

  it('counts only proxied connections, from the second listing on', () => {
    const first = [
      { id: 'a', chains: ['Tokyo 01', '🚀 节点选择'], upload: 1024, download: 2048 },
      { id: 'd', chains: ['dIrEcT'], upload: 10, download: 10 },
      { id: 'e', chains: [], upload: 10, download: 10 },
    ];
    const one = proxySpeeds(first, new Map());
    expect(one.speeds).toEqual({ upload: 0, download: 0 });
    const second = [
      { id: 'a', chains: ['Tokyo 01'], upload: 2048, download: 1024 },
      { id: 'd', chains: ['dIrEcT'], upload: 99999, download: 99999 },
      { id: 'new', chains: ['x'], upload: 5000, download: 5000 },
    ];
    const two = proxySpeeds(second, one.totals);
    // +1 KB up (x2 per second), the download went down and counts as 0; the new id has no baseline
    expect(two.speeds).toEqual({ upload: 2, download: 0 });
    expect([...two.totals.keys()]).toEqual(['a', 'new']);
    expect(proxySpeeds(null, two.totals).totals.size).toBe(0);
  });
});

describe('traffic graph', () => {
  function renderConnectedGraph() {
    const ipc = installMockIpc({ start_traffic_events: () => null, stop_traffic_events: () => null });
    const view = render(
      <LanguageProvider>
        <TrafficGraph isConnected />
      </LanguageProvider>,
    );
    return { ipc, view };
  }

  it('gives the emitter back while the window is hidden and takes it again when it shows', async () => {
    const { ipc, view } = renderConnectedGraph();
    await waitFor(() => expect(trafficEmitterHolders()).toBe(1));
    act(() => ipc.emit('window-visibility', { visible: false }));
    expect(trafficEmitterHolders()).toBe(0);
    await trafficEmitterSettled();
    expect(ipc.calls.map((c) => c.cmd).filter((c) => c.endsWith('traffic_events'))).toEqual([
      'start_traffic_events',
      'stop_traffic_events',
    ]);
    act(() => ipc.emit('window-visibility', { visible: true }));
    expect(trafficEmitterHolders()).toBe(1);
    view.unmount();
    expect(trafficEmitterHolders()).toBe(0);
  });

  it('a quiet connection changes nothing in the chart; a burst redraws only the curves', async () => {
    const { ipc, view } = renderConnectedGraph();
    const quiet = { upload_speed: 0, download_speed: 0, upload_total: 0, download_total: 0, timestamp: 0 };
    const burst = { ...quiet, download_speed: 300 * 1024 };
    // Listening starts once the emitter answers; a burst shows it, then a full window of quiet.
    await waitFor(() => {
      act(() => ipc.emit('traffic-update', burst));
      expect(screen.getByTestId('traffic-down').textContent).toContain('300 KB/s');
    });
    for (let i = 0; i < 120; i++) act(() => ipc.emit('traffic-update', quiet));

    const chart = screen.getByTestId('speed-chart');
    const changes: MutationRecord[] = [];
    const watch = new MutationObserver((list) => changes.push(...list));
    watch.observe(chart, { subtree: true, childList: true, attributes: true, characterData: true });
    for (let i = 0; i < 10; i++) act(() => ipc.emit('traffic-update', quiet));
    await Promise.resolve();
    expect(changes).toHaveLength(0);

    act(() => ipc.emit('traffic-update', burst));
    await Promise.resolve();
    expect(changes.length).toBeGreaterThan(0);
    // Only path data changes: no element comes or goes.
    expect(changes.every((c) => c.type === 'attributes' && c.attributeName === 'd')).toBe(true);
    watch.disconnect();
    view.unmount();
  });
});

describe('speed curve', () => {
  const controlYs = (d: string) =>
    [...d.matchAll(/C([-\d.,]+)/g)].flatMap((m) => {
      const n = m[1].split(',').map(Number);
      return [n[1], n[3], n[5]];
    });

  it.each([
    { name: 'a flat series is straight', values: [5, 5, 5, 5], bounds: [50, 50] },
    { name: 'a spike does not overshoot below zero or above its peak', values: [0, 0, 100, 0, 0], bounds: [0, 100] },
    { name: 'a ramp stays between its ends', values: [0, 25, 50, 75, 100], bounds: [0, 100] },
    { name: 'values above the top are held at the edge', values: [0, 400, 0], bounds: [0, 100] },
  ])('$name', ({ values, bounds }) => {
    const d = monotonePath(values, 300, 100, 100);
    expect(d.startsWith('M0,')).toBe(true);
    // y is measured down from the top edge: value v sits at 100 - v.
    for (const y of controlYs(d)) {
      expect(y).toBeGreaterThanOrEqual(100 - bounds[1] - 1e-9);
      expect(y).toBeLessThanOrEqual(100 - bounds[0] + 1e-9);
    }
  });

  it('ends at the right edge and draws nothing without samples', () => {
    expect(monotonePath([1, 2, 3], 300, 100, 10)).toMatch(/300,70$/);
    expect(monotonePath([], 300, 100, 10)).toBe('');
  });
});

describe('map geometry', () => {
  it.each([
    [12, 10],
    [1, 2],
    [Number.NaN, 4],
    [7, 7],
  ])('zoom %d is drawn at %d', (z, expected) => expect(clampZoom(z)).toBe(expected));

  it('places the user and picks the target', () => {
    expect(userPosition('zz')).toEqual([121.5, 25]);
    expect(userPosition('jp')).toEqual(anchorOf('JP'));
    expect(targetCountry({ id: 'auto' }, null)).toBeNull();
    expect(targetCountry({ id: 'AUTO' }, 'sg')).toBe('SG');
    expect(targetCountry({ id: 'jp' }, 'SG')).toBe('JP');
    expect(anchorOf(targetCountry({ id: 'OTHER' }, null))).toBeNull();
  });

  it('animates only real moves', () => {
    const home = { zoom: 4, centerX: 121.5, centerY: 25 };
    expect(isSmallMove(home, { zoom: 4.4, centerX: 121, centerY: 25.4 })).toBe(true);
    expect(isSmallMove(home, { zoom: 7, centerX: 139.7, centerY: 35.7 })).toBe(false);
    expect(interpolate({ zoom: 7, centerX: 0, centerY: 0 }, { zoom: 4, centerX: 10, centerY: 10 }, 0.5)).toEqual({
      zoom: 5.5,
      centerX: 5,
      centerY: 5,
    });
  });
});

describe('advanced panel', () => {
  it('shows the confirmed state and switches mode and TUN', async () => {
    const ipc = installMockIpc({
      get_tun_status: () => true,
      get_proxy_mode: () => 'global',
      set_proxy_mode: () => null,
      toggle_tun_mode: () => null,
    });
    render(<AdvancedPanel />, { wrapper: InChinese });
    await waitFor(() => expect(screen.getByTestId('mode-global').getAttribute('aria-pressed')).toBe('true'));
    expect(screen.getByTestId('tun-switch').getAttribute('aria-checked')).toBe('true');
    expect(screen.getByTestId('mode-description').textContent).toBe('所有流量走代理');
    await act(async () => fireEvent.click(screen.getByTestId('mode-direct')));
    expect(screen.getByTestId('mode-direct').getAttribute('aria-pressed')).toBe('true');
    await act(async () => fireEvent.click(screen.getByTestId('tun-switch')));
    expect(ipc.calls.find((c) => c.cmd === 'toggle_tun_mode')?.args).toEqual({ enable: false });
    expect(screen.getByTestId('tun-switch').getAttribute('aria-checked')).toBe('false');
  });

  it('keeps the initial look when a read fails, and a refused switch changes nothing', async () => {
    let release!: () => void;
    installMockIpc({
      get_tun_status: () => true,
      get_proxy_mode: () => {
        throw 'core not running';
      },
      toggle_tun_mode: () =>
        new Promise((_, reject) => {
          release = () => reject('elevation refused');
        }),
      set_proxy_mode: () => null,
    });
    render(<AdvancedPanel />, { wrapper: InChinese });
    await act(async () => {});
    expect(screen.getByTestId('tun-switch').getAttribute('aria-checked')).toBe('false');
    expect(screen.getByTestId('mode-rule').getAttribute('aria-pressed')).toBe('true');
    await act(async () => fireEvent.click(screen.getByTestId('tun-switch')));
    expect((screen.getByTestId('tun-switch') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => release());
    expect((screen.getByTestId('tun-switch') as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByTestId('tun-switch').getAttribute('aria-checked')).toBe('false');
  });
});
