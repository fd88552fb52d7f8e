import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import ConnectionsPanel from '../src/desktop/panels/ConnectionsPanel';
import { formatConnBytes } from '../src/desktop/panels/connections/format';
import {
  EMPTY_POLL,
  applyPoll,
  visibleConnections,
  type ConnectionRecord,
  type PollState,
} from '../src/desktop/panels/connections/useConnections';
import { installMockIpc } from './mockIpc';
import { InChinese } from './inChinese';

function conn(id: string, over: Partial<ConnectionRecord> = {}): ConnectionRecord {
  return {
    id,
    host: `${id}.example`,
    destinationIp: '10.0.0.1',
    network: 'tcp',
    connType: 'HTTP',
    chains: ['Tokyo 01', '🚀 节点选择'],
    upload: 0,
    download: 0,
    ...over,
  };
}

const panelProps = { onClose: () => {}, viewToggle: () => {}, user: null, onLogout: () => {} };

describe('connection polls', () => {
  it('rates divide growth by the real time since that connection was last sampled', () => {
    let s: PollState = applyPoll(EMPTY_POLL, [conn('a', { download: 1000, upload: 500 })], 0);
    expect(s.active[0].downloadRate).toBe(0); // first sight: no rate
    // a late poll: 4 s after the last sample, not the nominal 2 s
    s = applyPoll(s, [conn('a', { download: 9192, upload: 300 })], 4000);
    expect(s.active[0].downloadRate).toBe(2048);
    expect(s.active[0].uploadRate).toBe(0); // a falling counter is no traffic
    // an overlapping poll half a second later
    s = applyPoll(s, [conn('a', { download: 10216, upload: 300 })], 4500);
    expect(s.active[0].downloadRate).toBe(2048);
    // the same instant twice gives no rate rather than an infinite one
    s = applyPoll(s, [conn('a', { download: 20000, upload: 300 })], 4500);
    expect(s.active[0].downloadRate).toBe(0);
  });

  it('a connection gone from one poll to the next lands once in the closed list, which keeps the last 50', () => {
    let s = applyPoll(EMPTY_POLL, [conn('x', { download: 10 })], 0);
    s = applyPoll(s, [], 2000);
    s = applyPoll(s, [], 4000);
    expect(s.closed.map((c) => c.id)).toEqual(['x']);
    expect(s.closed[0].downloadRate).toBe(0);
    for (let i = 0; i < 51; i++) {
      s = applyPoll(s, [conn(`c${i}`)], 10_000 + i * 2);
      s = applyPoll(s, [], 10_001 + i * 2);
    }
    expect(s.closed).toHaveLength(50);
    expect(s.closed[0].id).toBe('c1');
    expect(s.closed.at(-1)!.id).toBe('c50');
  });

  it('search matches host, address or a chain entry; busiest first', () => {
    const s = applyPoll(
      EMPTY_POLL,
      [
        conn('a', { upload: 1, chains: ['Osaka'] }),
        conn('b', { download: 99 }),
        conn('c', { host: '', destinationIp: '1.2.3.4' }),
      ],
      0,
    );
    expect(visibleConnections(s.active, 'tokyo').map((c) => c.id)).toEqual(['b', 'c']);
    expect(visibleConnections(s.active, '1.2.3').map((c) => c.id)).toEqual(['c']);
    expect(visibleConnections(s.active, 'OSAKA').map((c) => c.id)).toEqual(['a']);
    expect(visibleConnections(s.active, '').map((c) => c.id)[0]).toBe('b');
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [2048, '2.0 KB'],
    [1_572_864, '1.5 MB'],
    [1_073_741_824 * 3, '3.00 GB'],
  ])('formats %d bytes as %s', (n, text) => expect(formatConnBytes(n)).toBe(text));
});

describe('ConnectionsPanel', () => {
  it('lists, closes one, closes all, and shows the closed tab', async () => {
    let live = [conn('a', { download: 100 }), conn('b', { host: 'b.test', download: 50 })];
    const ipc = installMockIpc({
      get_connections: () => ({ connections: live, uploadTotal: 2048, downloadTotal: 4096 }),
      close_connection: ({ id }) => {
        live = live.filter((c) => c.id !== id);
        return null;
      },
      close_all_connections: () => {
        live = [];
        return 0;
      },
    });
    render(<ConnectionsPanel {...panelProps} />, { wrapper: InChinese });
    await screen.findByText('a.example');
    expect(screen.getByText('活跃 (2)')).toBeTruthy();
    expect(screen.getByTestId('connections-download-total').textContent).toContain('4.0 KB');
    expect(screen.queryByTestId('connection-rate')).toBeNull();

    fireEvent.click(screen.getAllByTitle('关闭连接')[1]);
    await waitFor(() => expect(screen.queryByText('b.test')).toBeNull());
    expect(ipc.calls.find((c) => c.cmd === 'close_connection')!.args).toEqual({ id: 'b' });

    fireEvent.click(screen.getByText('全部关闭'));
    await screen.findByText('暂无活跃连接');
    fireEvent.click(screen.getByText('已关闭 (2)'));
    expect(screen.getAllByTestId('connection-item')).toHaveLength(2);
    expect(screen.queryByTitle('关闭连接')).toBeNull();
    // close-all stays disabled with nothing active, also from the closed tab
    expect((screen.getByText('全部关闭') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('搜索连接...'), { target: { value: 'nothing' } });
    expect(screen.getByText('没有匹配的连接')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('搜索连接...'), { target: { value: '' } });
    fireEvent.click(screen.getByText('清除'));
    expect(screen.getByText('暂无已关闭连接')).toBeTruthy();
  });

  it('polls every 2 s while open and stops when closed', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const ipc = installMockIpc({ get_connections: () => ({ connections: [], uploadTotal: 0, downloadTotal: 0 }) });
    const { unmount } = render(<ConnectionsPanel {...panelProps} />, { wrapper: InChinese });
    await screen.findByText('暂无活跃连接');
    await act(async () => void vi.advanceTimersByTime(2000));
    expect(ipc.calls.filter((c) => c.cmd === 'get_connections')).toHaveLength(2);
    unmount();
    const before = ipc.calls.length;
    vi.advanceTimersByTime(10_000);
    expect(ipc.calls.length).toBe(before);
    vi.useRealTimers();
  });
});
