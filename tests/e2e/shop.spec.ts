import { expect, test, type Browser, type Page, type TestInfo } from '@playwright/test';
import { signIn, startWorld, type World } from './support/world';
import { pixelStats } from './support/helpers';

// The shop, orders, invitations, notices and traffic log against the real native half and the
// stand-in panel. The stand-in moves no money: it marks an order paid through its knob, as its pay
// page would. The tests run in order on one account: each leaves no pending order behind, since
// the panel refuses a new order while one is pending.

let world: World;
let shopReady = true;

test.describe.configure({ mode: 'serial' });

test.beforeAll(async () => {
  world = await startWorld();
  await world.invoke('init_oss_config');
  await signIn(world);
  try {
    await world.invoke('fetch_plans');
  } catch (err) {
    // A native half without the shop commands yet.
    shopReady = !String(err).includes('not found');
  }
});
test.afterAll(async () => {
  await world?.stop();
});
test.beforeEach(() => {
  test.skip(!shopReady, 'the native half has no shop commands');
});

async function shot(page: Page, browser: Browser, info: TestInfo, name: string) {
  await page.evaluate(() => document.fonts.ready);
  const png = await page.screenshot({ path: info.outputPath(name) });
  const stats = await pixelStats(browser, png);
  expect(stats.variance, `${name} is blank`).toBeGreaterThan(20);
  expect(stats.distinctColours, `${name} has no text`).toBeGreaterThan(50);
}

/** Signed in, on the dashboard, then through settings to an account panel by its tile. */
async function openPanel(page: Page, tile: string, testId: string) {
  await world.open(page, { theme: 0, language: 'zh-CN' });
  await page.getByTestId('rail-settings').click();
  await page.getByTestId('panel-settings').getByText(tile, { exact: true }).click();
  await expect(page.getByTestId(testId)).toBeVisible();
  return page.getByTestId(testId);
}

const toast = (page: Page, title: string) => page.locator('[aria-live="polite"]').getByText(title, { exact: true });

async function tradeNoOf(page: Page): Promise<string> {
  const text = await page.getByTestId('order-summary').locator('.font-mono').innerText();
  return text.trim();
}

/** What the native half wrote about opening the in-app browser (its own log, read back). */
async function browserOpenedFor(tradeNo: string): Promise<boolean> {
  const log = await world.invoke<string>('copy_recent_logs', { maxLines: 2000 });
  return log
    .split('\n')
    .some(
      (l) =>
        l.includes('Opening isolated browser') && /http:\/\/127\.0\.0\.1:\d+\/pay\//.test(l) && l.includes(tradeNo),
    );
}

async function pendingOrders(): Promise<string[]> {
  const state = await world.knob<{ orders: Array<{ trade_no: string; status: number; user_id: number }> }>('state');
  return state.orders.filter((o) => o.status === 0).map((o) => o.trade_no);
}

test('plan grid; a refused and an accepted coupon; an order that costs nothing after coupon and balance', async ({
  page,
  browser,
}, info) => {
  const shop = await openPanel(page, '购买套餐', 'panel-shop');
  const cards = shop.getByTestId('plan-card');
  await expect(cards.first()).toBeVisible();
  await expect(cards).toHaveCount(2);
  await expect(shop.getByRole('tab', { name: /按量/ })).toContainText('2');
  await shot(page, browser, info, 'shop-plan-grid.png');

  await cards.filter({ hasText: '标准月付 Standard' }).click();
  const coupon = shop.getByPlaceholder('输入优惠码（可选）');
  await coupon.fill('EXPIRED');
  await shop.getByRole('button', { name: '验证' }).click();
  await expect(toast(page, '优惠码无效')).toBeVisible();
  await expect(page.getByText('优惠券已过期')).toBeVisible();
  await shot(page, browser, info, 'shop-coupon-refused.png');

  // An amount off (type 1): 5 yuan, not "500%".
  await coupon.fill('minus5');
  await coupon.fill('MINUS5');
  await shop.getByRole('button', { name: '验证' }).click();
  await expect(shop.getByTestId('coupon-applied')).toContainText('(-¥5.00)');
  await expect(shop.getByTestId('amount-due')).toHaveText('¥10.00');
  await expect(shop.getByText('¥15.00', { exact: true }).and(shop.locator('.line-through'))).toBeVisible();
  await shot(page, browser, info, 'shop-coupon-valid.png');

  // 15 - 5 yuan, and the account's 12.50 yuan balance: nothing is left to pay. The order still
  // goes through checkout, where the panel opens it.
  await shop.getByRole('button', { name: /立即购买/ }).click();
  await expect(shop.getByTestId('shop-success')).toBeVisible();
  await expect(shop.getByText('您的订单已通过余额支付完成')).toBeVisible();
  await shot(page, browser, info, 'shop-zero-amount-success.png');
  const journal = await world.knob<Array<{ path: string }>>('journal?path=/api/v1/user/order/checkout');
  expect(journal.length).toBe(1);
  expect(await pendingOrders()).toEqual([]);
  await shop.getByRole('button', { name: '完成' }).click();
  await expect(page.getByTestId('panel-shop')).toHaveCount(0);
});

test('order -> payment methods -> checkout in the in-app browser -> paid at the panel -> success', async ({
  page,
  browser,
}, info) => {
  const shop = await openPanel(page, '购买套餐', 'panel-shop');
  await shop.getByTestId('plan-card').filter({ hasText: 'Pro' }).click();
  await expect(shop.getByTestId('shop-bottom-bar').getByRole('button', { name: '季付', pressed: true })).toBeVisible();
  await shop.getByRole('button', { name: /立即购买/ }).click();
  const overlay = shop.getByTestId('payment-overlay');
  await expect(overlay).toHaveAttribute('data-step', 'payment');
  await expect(overlay.getByTestId('payment-method')).toHaveCount(3);
  await expect(overlay.getByText('手续费 1.5%')).toBeVisible();
  await shot(page, browser, info, 'shop-payment-methods.png');

  const tradeNo = await tradeNoOf(page);
  await overlay.getByTestId('payment-method').filter({ hasText: '支付宝' }).click();
  await overlay.getByRole('button', { name: '确认支付' }).click();
  await expect(overlay).toHaveAttribute('data-step', 'checkout');
  await expect(overlay.getByText('已打开支付页面，请在浏览器中完成支付')).toBeVisible();
  await shot(page, browser, info, 'shop-checkout.png');
  await expect.poll(() => browserOpenedFor(tradeNo)).toBe(true);

  await world.knob('orders/pay', { trade_no: tradeNo });
  // The watcher asks every 5 s.
  await expect(toast(page, '支付成功')).toBeVisible({ timeout: 15_000 });
  await expect(page.getByText(`订单 ${tradeNo} 已支付`)).toBeVisible();
  await expect(overlay).toHaveAttribute('data-step', 'success');
  await shot(page, browser, info, 'shop-paid-success.png');
});

test('a gift card, typed in lower case, is redeemed in upper case', async ({ page, browser }, info) => {
  const shop = await openPanel(page, '购买套餐', 'panel-shop');
  await shop.getByRole('button', { name: /礼品卡/ }).click();
  const input = shop.getByPlaceholder('请输入礼品卡代码');
  await input.fill('gift-balance-10');
  await expect(input).toHaveValue('GIFT-BALANCE-10');
  await shot(page, browser, info, 'shop-gift-card.png');
  await shop.getByRole('button', { name: '立即兑换' }).click();
  await expect(toast(page, '礼品卡兑换成功')).toBeVisible();
  await expect(page.getByText('成功充值 ¥10.00')).toBeVisible();
  await expect(shop.getByPlaceholder('请输入礼品卡代码')).toHaveCount(0);
});

test('an order left unpaid shows in the pending-order strip; the orders list expands, pays by QR and cancels', async ({
  page,
  browser,
}, info) => {
  let shop = await openPanel(page, '购买套餐', 'panel-shop');
  await shop.getByRole('tab', { name: /按量/ }).click();
  await shop.getByTestId('plan-card').filter({ hasText: 'Traffic pack' }).click();
  await shop.getByRole('button', { name: /立即购买/ }).click();
  await expect(shop.getByTestId('payment-overlay')).toHaveAttribute('data-step', 'payment');
  const first = await tradeNoOf(page);
  // Checkout by QR code, then "取消订单": the order stays pending at the panel, and the shop's strip
  // says so at once, without reopening the shop.
  const overlay = shop.getByTestId('payment-overlay');
  await overlay.getByTestId('payment-method').filter({ hasText: '微信' }).click();
  await overlay.getByRole('button', { name: '确认支付' }).click();
  await expect(overlay).toHaveAttribute('data-step', 'checkout');
  await overlay.getByRole('button', { name: '取消订单' }).click();
  await expect(shop.getByTestId('pending-orders')).toContainText('您有 1 个待支付订单');
  await shot(page, browser, info, 'shop-pending-strip.png');
  // Buying the same again goes on with that order instead of meeting the panel's refusal.
  await shop.getByTestId('plan-card').filter({ hasText: 'Traffic pack' }).click();
  await shop.getByRole('button', { name: /立即购买/ }).click();
  await expect(overlay).toHaveAttribute('data-step', 'payment');
  expect(await tradeNoOf(page)).toBe(first);
  await expect(toast(page, '创建订单失败')).toHaveCount(0);
  await shop.getByRole('button', { name: '返回' }).click();
  await expect(shop.getByTestId('pending-orders')).toContainText('您有 1 个待支付订单');

  // Orders: expand the pending one, pay it by QR code, let the panel mark it paid.
  await page.getByTestId('rail-settings').click();
  await page.getByTestId('panel-settings').getByText('我的订单', { exact: true }).click();
  const orders = page.getByTestId('panel-orders');
  const row = orders.locator(`[data-trade-no="${first}"]`);
  await expect(row).toContainText('待支付');
  await row.getByText('一次性', { exact: true }).click();
  await expect(row.getByTestId('order-details')).toContainText(first);
  await shot(page, browser, info, 'orders-expanded.png');
  await row.getByRole('button', { name: /^支付 ¥/ }).click();
  const pay = orders.getByTestId('order-pay-overlay');
  await pay.getByTestId('payment-method').filter({ hasText: '微信' }).click();
  await pay.getByRole('button', { name: '确认支付' }).click();
  await expect(pay.getByText('请扫描二维码完成支付')).toBeVisible();
  await expect(pay.getByAltText('支付二维码')).toBeVisible();
  await shot(page, browser, info, 'orders-qr.png');
  await world.knob('orders/pay', { trade_no: first });
  await expect(toast(page, '支付成功')).toBeVisible({ timeout: 15_000 });
  await expect(pay).toHaveCount(0);
  await expect(row).toContainText('已完成');

  // A second unpaid order, cancelled from the list.
  await page.getByTestId('rail-settings').click();
  await page.getByTestId('panel-settings').getByText('购买套餐', { exact: true }).click();
  shop = page.getByTestId('panel-shop');
  // The pack just paid is now the account's plan, which the panel will not sell again ("该订阅无法
  // 续费"): the second order is for a periodic plan.
  await shop.getByRole('tab', { name: /按周期/ }).click();
  const periodic = shop.getByTestId('plan-card').first();
  if ((await periodic.getAttribute('aria-pressed')) !== 'true') await periodic.click();
  await expect(periodic).toHaveAttribute('aria-pressed', 'true');
  await shop.getByRole('button', { name: /立即购买/ }).click();
  const second = await tradeNoOf(page);
  await shop.getByRole('button', { name: '返回' }).click();
  await page.getByTestId('rail-settings').click();
  await page.getByTestId('panel-settings').getByText('我的订单', { exact: true }).click();
  const secondRow = page.getByTestId('panel-orders').locator(`[data-trade-no="${second}"]`);
  await secondRow.getByRole('button', { name: '取消订单', exact: true }).click();
  await expect(page.getByRole('dialog', { name: '确认取消订单' })).toContainText(second);
  await page.getByRole('button', { name: '确认取消' }).click();
  await expect(toast(page, '订单已取消')).toBeVisible();
  await expect(secondRow).toContainText('已取消');
  await shot(page, browser, info, 'orders-cancelled.png');
  expect(await pendingOrders()).toEqual([]);
});

test('invitations: copy a code and a link, generate a new code', async ({ page, browser, context }, info) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const invite = await openPanel(page, '我的邀请', 'panel-invite');
  const codes = invite.getByTestId('invite-code');
  await expect(codes.first()).toBeVisible();
  const before = await codes.count();
  await codes
    .first()
    .getByRole('button', { name: /复制邀请码/ })
    .click();
  await expect(codes.first().getByText('已复制')).toBeVisible();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  expect(copied).toMatch(/^\w{8}$/);
  await codes
    .first()
    .getByRole('button', { name: /复制邀请链接/ })
    .click();
  const link = await page.evaluate(() => navigator.clipboard.readText());
  expect(link).toBe(`${world.panelUrl}/#/register?code=${copied}`);
  await shot(page, browser, info, 'invite.png');
  await invite
    .getByRole('button', { name: /生成邀请码/ })
    .first()
    .click();
  await expect(toast(page, '邀请码已生成')).toBeVisible();
  await expect(codes).toHaveCount(before + 1);
});

test('notices: the hidden one is left out, bodies are sanitised HTML, previews plain text', async ({
  page,
  browser,
}, info) => {
  const notices = await openPanel(page, '公告通知', 'panel-notices');
  const items = notices.getByTestId('notice');
  await expect(items.first()).toContainText('最新');
  await expect(notices.getByText('Hidden draft')).toHaveCount(0);
  // The newest is open; the welcome notice opens on a click: its HTML is drawn, its link kept to the
  // system browser.
  await expect(items.first().locator('.notice-body')).toBeVisible();
  const welcome = items.filter({ hasText: '欢迎使用' });
  await welcome.locator('[aria-expanded="false"]').click();
  await expect(welcome.locator('.notice-body b')).toHaveText('127.0.0.1');
  await expect(welcome.locator('.notice-body a')).toHaveAttribute('rel', 'noopener noreferrer');
  // The others show text previews with no markup.
  for (const preview of await notices.getByTestId('notice-preview').allInnerTexts())
    expect(preview).not.toMatch(/<[a-z]/i);
  await expect(notices.locator('script, iframe, [onerror], [onclick]')).toHaveCount(0);
  await shot(page, browser, info, 'notices.png');
});

test('traffic log: totals and one pair of bars per day', async ({ page, browser }, info) => {
  const log = await openPanel(page, '流量记录', 'panel-traffic-log');
  const days = log.getByTestId('traffic-day');
  await expect(days.first()).toBeVisible();
  const n = await days.count();
  expect(n).toBeGreaterThan(0);
  await expect(log.getByTestId('traffic-bar')).toHaveCount(n * 2);
  await expect(log.getByTestId('traffic-totals')).not.toContainText('0 B总流量');
  await shot(page, browser, info, 'traffic-log.png');
});
