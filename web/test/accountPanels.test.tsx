import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { StrictMode, type ReactNode } from 'react';
import { ToastProvider } from '../src/shared/toast/ToastProvider';
import OrdersPanel from '../src/desktop/panels/OrdersPanel';
import InvitePanel, { inviteLink, panelSiteBase } from '../src/desktop/panels/InvitePanel';
import NoticesPanel from '../src/desktop/panels/NoticesPanel';
import TrafficLogPanel from '../src/desktop/panels/TrafficLogPanel';
import { noticePreview } from '../src/desktop/panels/account/noticeText';
import { groupTrafficByDay } from '../src/desktop/panels/account/trafficDays';
import type { TrafficLog } from '../src/shared/lib/records';
import { paymentPoller } from '../src/shared/shop/paymentPoller';
import { installMockIpc, type CommandHandler } from './mockIpc';
import { order } from './shopFixtures';
import { InChinese } from './inChinese';

// Whole screens render here; under a full parallel run they take longer than the default allows.
vi.setConfig({ testTimeout: 20_000 });

// Strict mode, as the page runs: every screen is mounted, unmounted and mounted again at start.
const wrap = ({ children }: { children: ReactNode }) => (
  <StrictMode>
    <InChinese>
      <ToastProvider>{children}</ToastProvider>
    </InChinese>
  </StrictMode>
);
const noop = () => {};
afterEach(() => paymentPoller.stop());

describe('orders panel', () => {
  const ORDERS = [
    order({ trade_no: 'P1', status: 0, total_amount: 1500 }),
    order({
      trade_no: 'D1',
      status: 3,
      period: 'year_price',
      total_amount: 100,
      balance_amount: 20,
      discount_amount: 30,
    }),
    order({ trade_no: 'B1', status: 1, total_amount: 0, balance_amount: 1500 }),
    order({ trade_no: 'X1', status: 7, plan: null, period: 'odd_price' }),
  ];
  function setup(extra: Record<string, CommandHandler> = {}) {
    const ipc = installMockIpc({
      fetch_orders: () => ORDERS,
      get_payment_methods: () => [
        { id: 2, name: 'Alipay', payment: 'EPay', icon: null, handling_fee_percent: null, handling_fee_fixed: null },
      ],
      get_order_detail: () => order({ trade_no: 'P1', status: 0 }),
      ...extra,
    });
    render(<OrdersPanel onClose={noop} />, { wrapper: wrap });
    return ipc;
  }
  const row = async (tradeNo: string) => {
    await screen.findAllByTestId('order-row');
    return screen.getAllByTestId('order-row').find((r) => r.dataset.tradeNo === tradeNo)!;
  };

  it('shows badges, amounts and how an order was paid', async () => {
    setup();
    expect(within(await row('P1')).getByRole('button', { name: '支付 ¥15.00' })).toBeTruthy();
    // No plan price for the period: paid + balance + discount.
    expect((await row('D1')).textContent).toContain('¥1.50');
    expect((await row('B1')).textContent).toContain('余额支付');
    const unknown = await row('X1');
    expect(unknown.textContent).toContain('未知');
    expect(unknown.textContent).toContain('未知套餐');
    expect(unknown.textContent).toContain('odd_price');
  });

  it('a row expands on click, one at a time', async () => {
    setup();
    fireEvent.click(within(await row('D1')).getByText('年付'));
    expect(screen.getByTestId('order-details').textContent).toContain('优惠金额-¥0.30');
    fireEvent.click(within(await row('B1')).getByText('余额支付'));
    expect(screen.getAllByTestId('order-details')).toHaveLength(1);
    expect(screen.getByTestId('order-details').textContent).toContain('余额抵扣-¥15.00');
  });

  it.each([
    ['the in-app browser', {}, ['open_browser']],
    [
      'the system browser when the in-app one refuses',
      {
        open_browser: () => {
          throw 'Browser is already opening';
        },
      },
      ['open_browser', 'open_external_url'],
    ],
  ])('paying opens %s and starts the watcher', async (_n, extra, opened) => {
    const ipc = setup({
      checkout_order: () => ({ payment_type: 'redirect', data: 'https://pay.example/P1' }),
      open_browser: () => 'isolated_browser_0',
      open_external_url: () => null,
      ...extra,
    });
    fireEvent.click(within(await row('P1')).getByRole('button', { name: '支付 ¥15.00' }));
    fireEvent.click(await screen.findByTestId('payment-method'));
    fireEvent.click(screen.getByRole('button', { name: '确认支付' }));
    await screen.findByText('已打开支付页面，请在浏览器中完成支付');
    expect(ipc.calls.filter((c) => c.cmd.startsWith('open_')).map((c) => c.cmd)).toEqual(opened);
    expect(paymentPoller.currentTradeNo).toBe('P1');
  });

  it('a payment address of another scheme is never opened', async () => {
    const ipc = setup({ checkout_order: () => ({ payment_type: 'redirect', data: 'alipays://pay?x=1' }) });
    fireEvent.click(within(await row('P1')).getByRole('button', { name: '支付 ¥15.00' }));
    fireEvent.click(await screen.findByTestId('payment-method'));
    fireEvent.click(screen.getByRole('button', { name: '确认支付' }));
    await screen.findByText('结算失败');
    expect(ipc.calls.some((c) => c.cmd.startsWith('open_'))).toBe(false);
    expect(paymentPoller.isPolling).toBe(false);
  });

  it('a QR answer without data is watched and shows no image', async () => {
    setup({ checkout_order: () => ({ payment_type: 'qrcode', data: null }) });
    fireEvent.click(within(await row('P1')).getByRole('button', { name: '支付 ¥15.00' }));
    fireEvent.click(await screen.findByTestId('payment-method'));
    fireEvent.click(screen.getByRole('button', { name: '确认支付' }));
    await screen.findByTestId('checkout-step');
    expect(screen.queryByAltText('支付二维码')).toBeNull();
    expect(paymentPoller.currentTradeNo).toBe('P1');
  });

  it('cancelling drops the cached orders, then fetches them again', async () => {
    const ipc = setup({ cancel_order: () => true, invalidate_cache: () => null });
    fireEvent.click(within(await row('P1')).getByRole('button', { name: '取消订单' }));
    fireEvent.click(screen.getByRole('button', { name: '确认取消' }));
    await screen.findByText('订单已取消');
    await waitFor(() =>
      expect(ipc.calls.map((c) => c.cmd)).toEqual(['fetch_orders', 'cancel_order', 'invalidate_cache', 'fetch_orders']),
    );
    expect(ipc.calls[1].args).toEqual({ tradeNo: 'P1' });
    expect(ipc.calls[2].args).toEqual({ key: 'orders' });
  });
});

describe('invitations panel', () => {
  const DATA = {
    codes: [
      { id: 1, user_id: 1, code: 'Ab3dE6gH', status: 0, pv: 12, created_at: 0, updated_at: 0 },
      { id: 2, user_id: 1, code: 'UsedCode', status: 1, created_at: 0, updated_at: 0 },
    ],
    stat: {
      registered_users: 3,
      valid_commission: 1500,
      pending_commission: 350,
      commission_rate: 10,
      available_commission: 3000,
    },
  };

  it('shows figures and codes; a missing pv reads 0; a second key of the event is ignored', async () => {
    const ipc = installMockIpc({ get_invite_info: () => DATA, get_current_api_url: () => 'http://127.0.0.1:9/' });
    render(<InvitePanel onClose={noop} />, { wrapper: wrap });
    const codes = await screen.findAllByTestId('invite-code');
    expect(codes[0].textContent).toContain('可用');
    expect(codes[0].textContent).toContain('访问: 12 次');
    expect(codes[1].textContent).toContain('已使用');
    expect(codes[1].textContent).toContain('访问: 0 次');
    expect(screen.getByText(/确认中佣金/).textContent).toContain('¥3.50');
    act(() => ipc.emit('cache_updated', { key: 'traffic_log', data: [] }));
    expect(screen.getAllByTestId('invite-code')).toHaveLength(2);
    act(() => ipc.emit('cache_updated', { key: 'invite_info', data: { ...DATA, codes: [] } }));
    expect(screen.getByText('暂无邀请码')).toBeTruthy();
  });

  it('two quick presses of generate send one request', async () => {
    let release: () => void = () => {};
    const ipc = installMockIpc({
      get_invite_info: () => DATA,
      get_current_api_url: () => null,
      generate_invite_code: () => new Promise<boolean>((r) => (release = () => r(true))),
    });
    render(<InvitePanel onClose={noop} />, { wrapper: wrap });
    await screen.findAllByTestId('invite-code');
    const button = screen.getByRole('button', { name: /生成邀请码/ });
    fireEvent.click(button);
    fireEvent.click(button);
    release();
    await screen.findByText('邀请码已生成');
    expect(ipc.calls.filter((c) => c.cmd === 'generate_invite_code')).toHaveLength(1);
  });

  it('copies the link to the panel site, marked for 2 s', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const writeText = vi.fn(() => Promise.resolve());
      Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
      installMockIpc({ get_invite_info: () => DATA, get_current_api_url: () => 'https://panel.example/api/v1' });
      render(<InvitePanel onClose={noop} />, { wrapper: wrap });
      await vi.waitFor(() => expect(screen.getAllByTestId('invite-code')).toHaveLength(2));
      await act(() => Promise.resolve());
      fireEvent.click(within(screen.getAllByTestId('invite-code')[0]).getByRole('button', { name: /复制邀请链接/ }));
      expect(writeText).toHaveBeenCalledWith('https://panel.example/#/register?code=Ab3dE6gH');
      expect(screen.getAllByText('已复制')).toHaveLength(1);
      act(() => void vi.advanceTimersByTime(2000));
      expect(screen.queryByText('已复制')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['https://panel.example/api/v1', 'https://panel.example'],
    ['http://127.0.0.1:8080', 'http://127.0.0.1:8080'],
    ['javascript:alert(1)', null],
    [null, null],
  ])('the panel site of %s is %s', (url, base) => {
    expect(panelSiteBase(url)).toBe(base);
  });

  it('the link escapes the code', () => {
    expect(inviteLink('https://p.example/', 'a&b')).toBe('https://p.example/#/register?code=a%26b');
  });
});

describe('notices panel', () => {
  const NOTICES = [
    {
      id: 1,
      title: 'First',
      content: '<p>short</p><script>window.__hacked = 1</script><img src=x onerror="window.__hacked = 2">',
      tags: ['a', 'b'],
      show: true,
      created_at: 1765000000,
      updated_at: 0,
    },
    { id: 2, title: 'Hidden', content: 'x', tags: null, show: false, created_at: 1, updated_at: 0 },
    {
      id: 3,
      title: 'Plain',
      content: 'line one\nline two',
      tags: [],
      show: 1 as unknown as boolean,
      created_at: 1,
      updated_at: 0,
    },
    { id: 4, title: 'Third', content: 'third body', tags: null, show: true, created_at: 1, updated_at: 0 },
  ];

  it.each([
    ['an html notice of 20 characters still ends with "..."', '<b>twenty characters!</b>', 'twenty characters!...'],
    ['a plain notice of 20 characters does not', 'twenty characters!!!', 'twenty characters!!!'],
    ['a long plain notice is cut at 100', 'x'.repeat(120), `${'x'.repeat(100)}...`],
    ['entities read as text', '<p>a &amp; b &lt;c&gt;</p>', 'a & b <c>...'],
  ])('%s', (_n, content, preview) => {
    expect(noticePreview(content)).toBe(preview);
  });

  it('lists the shown notices, opens the first, sanitises bodies and keeps the open one on refresh', async () => {
    const ipc = installMockIpc({ get_notices: () => NOTICES });
    render(<NoticesPanel onClose={noop} />, { wrapper: wrap });
    const items = await screen.findAllByTestId('notice');
    expect(items.map((n) => within(n).getAllByText(/First|Plain|Third/)[0].textContent)).toEqual([
      'First',
      'Plain',
      'Third',
    ]);
    expect(items[0].textContent).toContain('最新');
    expect(items[0].textContent).toContain('a, b');
    expect(document.querySelector('.notice-body script')).toBeNull();
    expect(document.querySelector('.notice-body img')?.getAttribute('onerror')).toBeNull();
    expect((window as { __hacked?: number }).__hacked).toBeUndefined();
    fireEvent.click(within(items[2]).getByRole('button'));
    expect(items[2].textContent).toContain('third body');
    fireEvent.click(screen.getByLabelText('刷新'));
    await waitFor(() => expect(ipc.calls.filter((c) => c.cmd === 'get_notices')).toHaveLength(2));
    expect(screen.getAllByTestId('notice')[2].textContent).toContain('third body');
    expect(screen.getAllByTestId('notice-preview')).toHaveLength(2);
  });

  it('no notice: "暂无公告"', async () => {
    installMockIpc({ get_notices: () => [] });
    render(<NoticesPanel onClose={noop} />, { wrapper: wrap });
    expect(await screen.findByText('暂无公告')).toBeTruthy();
  });
});

describe('traffic log', () => {
  it('sums records of one UTC day, newest day first; the first record names the day', () => {
    const day = Date.UTC(2026, 11, 10) / 1000;
    const log = (u: number, d: number, at: number): TrafficLog => ({
      id: null,
      user_id: 1,
      u,
      d,
      node_id: null,
      rate: 1,
      server_rate: null,
      record_at: at,
      created_at: at,
      updated_at: at,
    });
    const days = groupTrafficByDay([log(1, 2, day + 3600), log(10, 20, day + 86_399), log(100, 200, day + 86_400)]);
    expect(days.map((d) => [d.date, d.upload, d.download, d.total])).toEqual([
      ['2026-12-11', 100, 200, 300],
      ['2026-12-10', 11, 22, 33],
    ]);
    const first = new Date((day + 3600) * 1000);
    expect(days[1].label).toBe(`${first.getMonth() + 1}/${first.getDate()}`);
  });

  it('draws bars against the largest day and follows background refreshes', async () => {
    const ipc = installMockIpc({
      get_traffic_log: () => [
        { u: 512, d: 512, rate: '1.00', record_at: 1765000000 },
        { u: 0, d: 256, rate: '1.00', record_at: 1764900000 },
      ],
    });
    render(<TrafficLogPanel onClose={noop} />, { wrapper: wrap });
    await screen.findAllByTestId('traffic-day');
    const widths = screen.getAllByTestId('traffic-bar').map((b) => (b as HTMLElement).style.width);
    expect(widths).toEqual(['50%', '50%', '0%', '25%']);
    expect(screen.getByTestId('traffic-totals').textContent).toContain('1.25 KB');
    act(() => ipc.emit('cache_updated', { key: 'traffic_log', data: [] }));
    expect(screen.getByText('暂无流量记录')).toBeTruthy();
    expect(screen.getByTestId('traffic-totals').textContent).toBe('0 B总上传0 B总下载0 B总流量');
  });
});
