import { describe, expect, it, vi } from 'vitest';
import { act, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import {
  SubscriptionProvider,
  namedInLanguage,
  useSubscription,
  type GroupedNodes,
} from '../src/shared/SubscriptionProvider';
import { subscriptionEvents } from '../src/shared/lib/subscriptionEvents';
import { installMockIpc } from './mockIpc';

const NODES: GroupedNodes = {
  countries: [{ code: 'JP', name: 'Japan' }],
  nodesByCountry: { JP: [{ name: 'Tokyo 01', server: 'jp1.example', protocol: 'vmess' }] },
  totalCount: 1,
  protocolStats: [{ protocol: 'vmess', count: 1 }],
};

const wrapper = ({ children }: { children: ReactNode }) => <SubscriptionProvider>{children}</SubscriptionProvider>;

describe('country names', () => {
  it.each([
    ['de', 'JP', '日本', 'Japan'],
    ['fr', 'DE', '德国', 'Allemagne'],
    ['jp', 'US', '美国', 'アメリカ合衆国'],
    ['zh-CN', 'HK', '香港', '中国香港特别行政区'],
    ['en', 'XX', '未知', '未知'],
    ['en', 'not a code', '其他', '其他'],
  ] as const)('in %s, %s (%s) reads %s; the native name stays for the search', (language, code, native, shown) => {
    const named = namedInLanguage({ ...NODES, countries: [{ code, name: native }] }, language);
    expect(named?.countries[0]).toMatchObject({ code, name: shown, nativeName: native });
  });
});

describe('SubscriptionProvider', () => {
  it('loads nodes on mount and reloads on every bus emit', async () => {
    const ipc = installMockIpc({ get_nodes_grouped_by_country: () => NODES });
    const { result } = renderHook(() => useSubscription(), { wrapper });
    await waitFor(() => expect(result.current.hasNodes).toBe(true));
    expect(result.current.groupedNodes).toMatchObject(NODES);
    await act(async () => subscriptionEvents.emit());
    expect(ipc.calls.filter((c) => c.cmd === 'get_nodes_grouped_by_country').length).toBeGreaterThanOrEqual(2);
  });

  const failures: Array<[string, unknown, string | null]> = [
    ['no stored subscription is not an error', '订阅文件不存在，请先下载订阅', null],
    ['another text is shown', '解析订阅失败: bad yaml', '解析订阅失败: bad yaml'],
    ['an error object shows its message', new Error('boom'), 'boom'],
  ];
  it.each(failures)('%s', async (_name, rejection, expected) => {
    installMockIpc({
      get_nodes_grouped_by_country: () => {
        throw rejection;
      },
    });
    const { result } = renderHook(() => useSubscription(), { wrapper });
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(result.current.error).toBe(expected);
    expect(result.current.groupedNodes).toBeNull();
    expect(result.current.hasNodes).toBe(false);
  });

  it('keeps the nodes it has when a download fails', async () => {
    const ipc = installMockIpc({
      get_nodes_grouped_by_country: () => NODES,
      fetch_and_save_subscription: () => {
        throw '下载订阅失败: timeout';
      },
    });
    const { result } = renderHook(() => useSubscription(), { wrapper });
    await waitFor(() => expect(result.current.hasNodes).toBe(true));
    await act(() => result.current.fetchSubscription());
    expect(result.current.error).toBe('下载订阅失败: timeout');
    expect(result.current.groupedNodes).toMatchObject(NODES);
    ipc.on('fetch_and_save_subscription', () => ({ email: 'a@b' }));
    await act(() => result.current.fetchSubscription());
    expect(result.current.error).toBeNull();
  });

  it('remembers the selected node and counts an empty list as no nodes', async () => {
    installMockIpc({ get_nodes_grouped_by_country: () => ({ ...NODES, totalCount: 0 }) });
    const { result } = renderHook(() => useSubscription(), { wrapper });
    await waitFor(() => expect(result.current.groupedNodes).not.toBeNull());
    expect(result.current.hasNodes).toBe(false);
    act(() => result.current.selectNode(NODES.nodesByCountry.JP[0]));
    expect(result.current.selectedNode?.name).toBe('Tokyo 01');
  });

  it('stops listening to the bus when it goes away, and refuses use outside it', async () => {
    const ipc = installMockIpc({ get_nodes_grouped_by_country: () => NODES });
    const { unmount } = renderHook(() => useSubscription(), { wrapper });
    await waitFor(() => expect(ipc.calls.length).toBeGreaterThan(0));
    unmount();
    const before = ipc.calls.length;
    subscriptionEvents.emit();
    expect(ipc.calls.length).toBe(before);
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useSubscription())).toThrow(
      'useSubscription must be used within a SubscriptionProvider',
    );
    spy.mockRestore();
  });
});
