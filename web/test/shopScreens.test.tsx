import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { StrictMode, type ReactNode } from 'react';
import { ToastProvider } from '../src/shared/toast/ToastProvider';
import { ThemeProvider } from '../src/boot/themes/ThemeProvider';
import ShopPanel from '../src/desktop/panels/ShopPanel';
import SettingsPanel from '../src/desktop/panels/SettingsPanel';
import CompactShop from '../src/desktop/compact/CompactShop';
import { paymentPoller } from '../src/shared/shop/paymentPoller';
import type { User } from '../src/shared/lib/records';
import { installMockIpc, type CommandHandler } from './mockIpc';
import { order, plan } from './shopFixtures';
import { lookupText } from '../src/boot/i18n/texts';
import { InChinese } from './inChinese';
import { LanguageProvider } from '../src/boot/i18n/LanguageProvider';

// Whole screens render here; under a full parallel run they take longer than the default allows.
vi.setConfig({ testTimeout: 20_000 });

const wrap = ({ children }: { children: ReactNode }) => (
  <StrictMode>
    <InChinese>
      <ThemeProvider>
        <ToastProvider>{children}</ToastProvider>
      </ThemeProvider>
    </InChinese>
  </StrictMode>
);
// The compact shop is read in English.
const wrapEnglish = ({ children }: { children: ReactNode }) => (
  <StrictMode>
    <LanguageProvider>
      <ThemeProvider>
        <ToastProvider>{children}</ToastProvider>
      </ThemeProvider>
    </LanguageProvider>
  </StrictMode>
);

const PLANS = [
  plan({ id: 1, name: 'Standard', month_price: 3000, content: '<p>fast</p><script>window.__hacked = 1</script>' }),
  plan({ id: 2, name: 'Yearly', year_price: 9000, content: 'line one\nline two' }),
  plan({ id: 3, name: 'Pack', onetime_price: 2000 }),
];

function shopIpc(extra: Record<string, CommandHandler> = {}) {
  return installMockIpc({
    fetch_plans: () => PLANS,
    fetch_orders: () => [],
    get_payment_methods: () => [
      { id: 1, name: 'Alipay', payment: 'EPay', icon: null, handling_fee_percent: 1.5, handling_fee_fixed: null },
    ],
    save_order: () => 'T9',
    get_order_detail: () => order({ trade_no: 'T9', total_amount: 3000 }),
    ...extra,
  });
}

const noop = () => {};
afterEach(() => paymentPoller.stop());

describe('desktop shop', () => {
  it('shows the plans as cards; html descriptions lose their scripts; switching type clears the choice', async () => {
    shopIpc();
    render(<ShopPanel onClose={noop} viewToggle={noop} user={null} onLogout={noop} />, { wrapper: wrap });
    const cards = await screen.findAllByTestId('plan-card');
    expect(cards.map((c) => within(c).getByRole('heading').textContent)).toEqual(['Standard', 'Yearly']);
    expect(document.querySelector('script')).toBeNull();
    expect(within(cards[1]).getByText('该周期不可用')).toBeTruthy();
    fireEvent.click(cards[0]);
    expect(screen.getByTestId('shop-bottom-bar')).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: /按量/ }));
    expect(screen.queryByTestId('shop-bottom-bar')).toBeNull();
    expect(screen.getAllByTestId('plan-card')).toHaveLength(1);
  });

  it('choosing a plan without the shown period switches to its own period', async () => {
    shopIpc();
    render(<ShopPanel onClose={noop} viewToggle={noop} user={null} onLogout={noop} />, { wrapper: wrap });
    const cards = await screen.findAllByTestId('plan-card');
    fireEvent.click(cards[1]);
    expect(screen.getByRole('button', { name: '年付', pressed: true })).toBeTruthy();
    expect(screen.getByTestId('amount-due').textContent).toBe('¥90.00');
    expect(within(cards[0]).getByText('该周期不可用')).toBeTruthy();
  });

  it.each([
    ['10 % off', { valid: true, name: 'TEN', type: 2, value: 10 }, '¥27.00', '(-10%)'],
    ['5 yuan off', { valid: true, name: 'FIVE', type: 1, value: 500 }, '¥25.00', '(-¥5.00)'],
  ])('a valid coupon of %s strikes the base price through', async (_n, answer, due, label) => {
    shopIpc({ check_coupon: () => answer });
    render(<ShopPanel onClose={noop} viewToggle={noop} user={null} onLogout={noop} />, { wrapper: wrap });
    fireEvent.click((await screen.findAllByTestId('plan-card'))[0]);
    const input = screen.getByPlaceholderText('输入优惠码（可选）');
    fireEvent.change(input, { target: { value: 'code' } });
    fireEvent.click(screen.getByRole('button', { name: '验证' }));
    await waitFor(() => expect(screen.getByTestId('amount-due').textContent).toBe(due));
    expect(screen.getByText('¥30.00', { selector: '.line-through' })).toBeTruthy();
    expect(screen.getByTestId('coupon-applied').textContent).toContain(label);
    expect((input as HTMLInputElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: '清除' }));
    expect((input as HTMLInputElement).value).toBe('');
    expect(screen.getByTestId('amount-due').textContent).toBe('¥30.00');
  });

  it('the gift card code is typed in upper case and sent so', async () => {
    const ipc = shopIpc({ redeem_gift_card: () => ({ success: true, type: 2, value: 7 }) });
    render(<ShopPanel onClose={noop} viewToggle={noop} user={null} onLogout={noop} />, { wrapper: wrap });
    fireEvent.click(await screen.findByRole('button', { name: /礼品卡/ }));
    const input = screen.getByPlaceholderText('请输入礼品卡代码');
    fireEvent.change(input, { target: { value: 'gift-days-7' } });
    expect((input as HTMLInputElement).value).toBe('GIFT-DAYS-7');
    fireEvent.keyDown(input, { key: 'Enter' });
    await screen.findByText('成功延长 7 天');
    expect(ipc.calls.find((c) => c.cmd === 'redeem_gift_card')?.args).toEqual({ code: 'GIFT-DAYS-7' });
  });

  it('three pending orders show two chips and "+1 个"; a chip resumes the payment', async () => {
    shopIpc({
      fetch_orders: () => [
        order({ trade_no: 'A' }),
        order({ trade_no: 'B', total_amount: 0 }),
        order({ trade_no: 'C' }),
      ],
    });
    render(<ShopPanel onClose={noop} viewToggle={noop} user={null} onLogout={noop} />, { wrapper: wrap });
    const strip = await screen.findByTestId('pending-orders');
    expect(strip.textContent).toContain('您有 3 个待支付订单');
    expect(
      within(strip)
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['Standard - ¥15.00', 'Standard']);
    expect(strip.textContent).toContain('+1 个');
    fireEvent.click(within(strip).getAllByRole('button')[0]);
    expect(await screen.findByTestId('payment-overlay')).toBeTruthy();
    expect(screen.getByText('手续费 1.5%')).toBeTruthy();
  });

  it('checkout opens the payment page; "取消订单" returns to the plans without cancelling', async () => {
    const ipc = shopIpc({
      checkout_order: () => ({ payment_type: 'redirect', data: 'http://127.0.0.1/pay/T9' }),
      open_browser: () => 'isolated_browser_0',
    });
    render(<ShopPanel onClose={noop} viewToggle={noop} user={null} onLogout={noop} />, { wrapper: wrap });
    fireEvent.click((await screen.findAllByTestId('plan-card'))[0]);
    fireEvent.click(screen.getByRole('button', { name: /立即购买/ }));
    fireEvent.click(await screen.findByTestId('payment-method'));
    fireEvent.click(screen.getByRole('button', { name: '确认支付' }));
    await screen.findByText('已打开支付页面，请在浏览器中完成支付');
    expect(ipc.calls.find((c) => c.cmd === 'open_browser')?.args).toEqual({ url: 'http://127.0.0.1/pay/T9' });
    fireEvent.click(screen.getByRole('button', { name: '取消订单' }));
    expect(screen.queryByTestId('payment-overlay')).toBeNull();
    expect(ipc.calls.some((c) => c.cmd === 'cancel_order')).toBe(false);
  });

  it('a QR answer that is not an image is encoded in the page, with its text beside it', async () => {
    shopIpc({ checkout_order: () => ({ payment_type: 'qrcode', data: 'weixin://wxpay/bizpayurl?pr=abc' }) });
    render(<ShopPanel onClose={noop} viewToggle={noop} user={null} onLogout={noop} />, { wrapper: wrap });
    fireEvent.click((await screen.findAllByTestId('plan-card'))[0]);
    fireEvent.click(screen.getByRole('button', { name: /立即购买/ }));
    fireEvent.click(await screen.findByTestId('payment-method'));
    fireEvent.click(screen.getByRole('button', { name: '确认支付' }));
    expect((await screen.findByTestId('payment-qr-text')).textContent).toBe('weixin://wxpay/bizpayurl?pr=abc');
    // The encoder is fetched on first use, which a loaded machine makes slow.
    const img = (await screen.findByAltText('支付二维码', {}, { timeout: 15_000 })) as HTMLImageElement;
    expect(img.src.startsWith('data:image/png')).toBe(true);
  });
});

describe('settings panel', () => {
  const user = (over: Partial<User> = {}): User => ({
    email: 'demo@tavrel.test',
    transfer_enable: 0,
    upload_traffic: 0,
    download_traffic: 0,
    expired_at: null,
    plan_id: null,
    balance: 0,
    commission_balance: 0,
    uuid: 'u',
    banned: false,
    subscribe_token: null,
    subscribe_url: '',
    reset_day: null,
    plan_name: null,
    ...over,
  });

  it.each([
    ['a total of 0: empty bar, 0 B left', user(), '0%', '剩余: 0 B'],
    [
      'usage above the total: full bar, 0 B left',
      user({ transfer_enable: 1024, upload_traffic: 2048 }),
      '100%',
      '剩余: 0 B',
    ],
    ['half used', user({ transfer_enable: 2048, download_traffic: 1024 }), '50%', '剩余: 1.00 KB'],
  ])('%s', (_n, u, width, left) => {
    installMockIpc();
    render(<SettingsPanel onClose={noop} user={u} />, { wrapper: wrap });
    expect((screen.getByTestId('usage-bar') as HTMLElement).style.width).toBe(width);
    expect(screen.getByTestId('settings-usage').textContent).toContain(left);
    expect(screen.getByTestId('settings-usage').textContent).toContain('到期: 永不过期');
    expect(screen.getByText('免费')).toBeTruthy();
  });

  it('without an account: "未登录" and no usage card', () => {
    installMockIpc();
    render(<SettingsPanel onClose={noop} user={null} />, { wrapper: wrap });
    expect(screen.getByText('未登录')).toBeTruthy();
    expect(screen.queryByTestId('settings-usage')).toBeNull();
  });

  it('one list open at a time; picking a theme and a language applies them', async () => {
    installMockIpc();
    render(<SettingsPanel onClose={noop} user={null} />, { wrapper: wrap });
    fireEvent.click(screen.getByTestId('theme-row'));
    expect(screen.getByTestId('theme-list')).toBeTruthy();
    fireEvent.click(screen.getByTestId('language-row'));
    expect(screen.queryByTestId('theme-list')).toBeNull();
    fireEvent.click(within(screen.getByTestId('language-list')).getByText('Deutsch'));
    expect(screen.queryByTestId('language-list')).toBeNull();
    expect(await screen.findByText('Sprache')).toBeTruthy();
    expect(localStorage.getItem('brimvale-language')).toBe('de');
    fireEvent.click(screen.getByTestId('theme-row'));
    const options = await screen.findAllByTestId('theme-option'); // the theme table is fetched when first listed
    fireEvent.click(options[options.length - 1]);
    expect(localStorage.getItem('brimvale-theme-index')).not.toBeNull();
  });

  it('tiles switch views; the support tile opens the system browser', () => {
    const ipc = installMockIpc({ open_external_url: () => null });
    const views: string[] = [];
    render(<SettingsPanel onClose={noop} user={null} viewToggle={(v) => views.push(v)} />, { wrapper: wrap });
    for (const label of ['购买套餐', '流量记录', '我的订单', '我的邀请', '公告通知', '在线客服'])
      fireEvent.click(screen.getByText(label));
    expect(views).toEqual(['shop', 'traffic-log', 'orders', 'invite', 'notices']);
    expect(ipc.calls.map((c) => c.cmd)).toEqual(['open_external_url']);
  });
});

describe('compact shop', () => {
  it('goes select -> detail -> payment with texts of the language; a one-time plan has no periods', async () => {
    localStorage.setItem('brimvale-language', 'en');
    shopIpc();
    render(<CompactShop onClose={noop} user={null} />, { wrapper: wrapEnglish });
    fireEvent.click(await screen.findByRole('tab', { name: /Pay-as-you-go/ }));
    fireEvent.click(await screen.findByTestId('plan-card'));
    expect(await screen.findByTestId('compact-shop-detail')).toBeTruthy();
    expect(screen.queryByText('Monthly')).toBeNull();
    expect(screen.getByTestId('amount-due').textContent).toBe('¥20.00');
  });

  it('a periodic plan without a month price offers its details', async () => {
    localStorage.setItem('brimvale-language', 'en');
    shopIpc();
    render(<CompactShop onClose={noop} user={null} />, { wrapper: wrapEnglish });
    const cards = await screen.findAllByTestId('plan-card');
    expect(cards[1].textContent).toContain(lookupText('view_details', 'en'));
    expect(within(cards[1]).queryByText(/¥/)).toBeNull();
  });
});
