import { expect, test, type Browser, type Page } from '@playwright/test';
import { pixelStats } from './support/helpers';
import { signIn, startWorld, storeSubscription, type World } from './support/world';

// The compact layout of a narrow window (420 x 720) and the phone's root, against the real native
// half, the stand-in panel and the stand-in core.

const NARROW = { width: 420, height: 720 };

async function shot(page: Page, browser: Browser, file: string) {
  await page.evaluate(() => document.fonts.ready);
  const png = await page.screenshot({ path: file });
  const stats = await pixelStats(browser, png);
  expect(stats.variance, 'a blank screenshot').toBeGreaterThan(20);
  expect(stats.distinctColours, 'a flat screenshot').toBeGreaterThan(50);
}

test.describe('compact screens', () => {
  let world: World;

  test.beforeAll(async () => {
    world = await startWorld();
    await world.invoke('init_oss_config');
    await signIn(world);
    // The stored subscription: the server list comes from it.
    await storeSubscription(world);
  });

  test.afterAll(async () => {
    await world?.invoke('stop_core').catch(() => {});
    await world?.stop();
  });

  async function openCompact(page: Page, language = 'en') {
    await world.open(page, { viewport: NARROW, theme: 0, language });
    await expect(page.getByTestId('compact-dashboard')).toBeVisible({ timeout: 20_000 });
  }

  test('home with the map, the server search and the details sheet', async ({ page, browser }, info) => {
    await openCompact(page);
    const home = page.getByTestId('compact-home');
    await expect(home.getByTestId('connection-header')).toHaveAttribute('data-state', 'disconnected');
    await expect(home.getByTestId('usage-card')).toBeVisible();
    await expect(page.getByTestId('compact-map').locator('svg, canvas').first()).toBeVisible({ timeout: 15_000 });
    await page.waitForTimeout(500);
    await shot(page, browser, info.outputPath('compact-home.png'));

    await page.getByTestId('nav-countries').click();
    const servers = page.getByTestId('compact-servers');
    await expect(servers.getByTestId('country-card').first()).toBeVisible({ timeout: 15_000 });
    const all = await servers.getByTestId('country-card').count();
    await servers.getByPlaceholder('Search nodes').fill('jp');
    await expect(servers.getByTestId('fastest-card')).toHaveCount(0);
    await expect(servers.locator('[data-testid="country-card"][data-country="JP"]')).toBeVisible();
    expect(await servers.getByTestId('country-card').count()).toBeLessThan(all);
    await servers
      .locator('[data-testid="country-card"][data-country="JP"]')
      .getByRole('button', { name: /Japan|日本/ })
      .last()
      .click();
    await page.waitForTimeout(300);
    await shot(page, browser, info.outputPath('compact-servers-search.png'));

    await page.getByTestId('nav-home').click();
    await page.getByTestId('usage-card').click();
    const details = page.getByTestId('connection-details');
    await expect(details).toBeVisible();
    await expect(details.getByText('Real-time Speed')).toBeVisible();
    await page.waitForTimeout(600);
    await shot(page, browser, info.outputPath('compact-details.png'));
    await details.getByRole('button', { name: 'Back' }).click();
    await expect(details).toHaveCount(0);
  });

  test('settings with the language sheet switch the page language', async ({ page, browser }, info) => {
    await openCompact(page);
    await page.getByTestId('nav-settings').click();
    const settings = page.getByTestId('compact-settings');
    await expect(settings.getByText('demo@tavrel.test')).toBeVisible({ timeout: 10_000 });
    await shot(page, browser, info.outputPath('compact-settings.png'));
    await settings.getByTestId('language-value').click();
    const sheet = page.getByTestId('language-sheet');
    await expect(sheet.getByRole('option', { name: /English/ })).toHaveAttribute('aria-selected', 'true');
    await page.waitForTimeout(400);
    await shot(page, browser, info.outputPath('compact-language-sheet.png'));
    await sheet.getByRole('option', { name: /中文 \(简体\)/ }).click();
    await expect(sheet).toHaveCount(0);
    await expect(page.getByTestId('nav-settings')).toHaveText('设置');
    expect(await page.evaluate(() => localStorage.getItem('brimvale-language'))).toBe('zh-CN');
  });

  test('the shop steps', async ({ page, browser }, info) => {
    const plans = await world.invoke<unknown[]>('fetch_plans').catch((e) => String(e));
    test.skip(typeof plans === 'string' && plans.includes('not found'), 'this harness has no shop commands yet');
    await openCompact(page);
    await page.getByTestId('nav-shop').click();
    const shop = page.getByTestId('compact-shop');
    await expect(shop.getByTestId('plan-card').first()).toBeVisible({ timeout: 15_000 });
    await shot(page, browser, info.outputPath('compact-shop-select.png'));
    await shop.getByTestId('plan-card').first().click();
    await expect(shop.getByTestId('compact-shop-detail')).toBeVisible();
    await shot(page, browser, info.outputPath('compact-shop-detail.png'));
    await shop.getByRole('button', { name: 'Buy Now' }).click();
    await expect(shop.getByTestId('payment-method').first()).toBeVisible({ timeout: 15_000 });
    await shop.getByTestId('payment-method').first().click();
    await shot(page, browser, info.outputPath('compact-shop-payment.png'));
  });

  test('the phone root on Android shows the compact dashboard', async ({ page, browser }, info) => {
    await page.addInitScript(() => {
      (window as unknown as { __TAVREL_OS__: { platform: string } }).__TAVREL_OS__ = { platform: 'android' };
    });
    await world.open(page, { viewport: { width: 390, height: 780 }, theme: 14, language: 'en' });
    await expect(page.getByTestId('mobile-root')).toHaveAttribute('data-view', 'app', { timeout: 20_000 });
    await expect(page.getByTestId('compact-dashboard')).toBeVisible({ timeout: 20_000 });
    await expect(page.getByText('Quick Connect')).toBeVisible();
    await page.waitForTimeout(500);
    await shot(page, browser, info.outputPath('mobile-android.png'));
  });
});

// The support chat named by the remote configuration loads inside the support panel's frame. The
// page's policy frames only its own documents; the chat comes through the page's chat frame
// document, which the native half answers with a policy naming exactly the configured chat's
// origin. The chat is a trivial page the stand-in panel serves on loopback.
test.describe('the support chat', () => {
  let world: World;
  let chatUrl: string;
  const CHAT_PAGE =
    '<!DOCTYPE html><html><head><meta charset="utf-8"><title>Chat</title></head>' +
    '<body style="font:16px sans-serif;padding:16px"><h1 data-testid="chat-room">Support chat ready</h1>' +
    '<p>Ask us anything.</p></body></html>';

  test.beforeAll(async () => {
    world = await startWorld();
    chatUrl = `${world.panelUrl}/chat/room`;
    // The published remote configuration, with the chat set to the stand-in's loopback page.
    const published = await (await fetch(`${world.panelUrl}/oss/config`)).text();
    const config = JSON.parse(Buffer.from(published.trim(), 'base64').toString('utf8')) as Record<string, unknown>;
    config.crisp_id = chatUrl;
    await world.knob('overrides', {
      path: '/oss/config',
      body: Buffer.from(JSON.stringify(config), 'utf8').toString('base64'),
      content_type: 'text/plain',
    });
    await world.knob('overrides', { path: '/chat/room', body: CHAT_PAGE, content_type: 'text/html; charset=utf-8' });
    await world.invoke('init_oss_config');
    await signIn(world);
  });

  test.afterAll(async () => {
    await world?.stop();
  });

  test('loads inside its frame', async ({ page, browser }, info) => {
    await world.open(page, { viewport: NARROW, theme: 0, language: 'en' });
    await expect(page.getByTestId('compact-dashboard')).toBeVisible({ timeout: 20_000 });
    // The page itself still frames nothing from elsewhere.
    const policy = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
    expect(policy).toContain("frame-src 'self';");

    await page.getByTestId('nav-settings').click();
    await page.getByTestId('compact-settings').getByText('Help & Support').click();
    const panel = page.getByTestId('support-panel');
    await expect(panel).toBeVisible();
    await expect(panel.getByTestId('support-external')).toHaveCount(0);
    const chat = page.frameLocator('[data-testid="support-panel"] iframe[title="Support"]').frameLocator('iframe');
    await expect(chat.getByTestId('chat-room')).toHaveText('Support chat ready', { timeout: 15_000 });
    await expect(panel.getByText('Loading...')).toHaveCount(0);

    // The chat was asked for with the account, from the page.
    const journal = await world.knob<Array<{ path: string; query: Record<string, string> }>>('journal?path=/chat/room');
    expect(journal.at(-1)?.query).toMatchObject({ email: 'demo@tavrel.test' });
    await page.waitForTimeout(300);
    await shot(page, browser, info.outputPath('compact-support-chat.png'));
  });

  test('the frame document allows exactly the configured chat origin and frames nothing else', async () => {
    const frameDoc = async (address: string) => {
      const response = await fetch(`${world.url}/support-chat?address=${encodeURIComponent(address)}`);
      return { policy: response.headers.get('content-security-policy') ?? '', body: await response.text() };
    };
    const own = await frameDoc(`${chatUrl}?email=x`);
    expect(own.policy).toContain(`frame-src ${new URL(chatUrl).origin};`);
    expect(own.body).toContain('<iframe src="');
    for (const other of ['https://elsewhere.example/room', 'http://127.0.0.1:1/room', 'javascript:alert(1)']) {
      const refused = await frameDoc(other);
      expect(refused.policy, other).toContain("frame-src 'none'");
      expect(refused.body, other).not.toContain('<iframe');
    }
  });
});
