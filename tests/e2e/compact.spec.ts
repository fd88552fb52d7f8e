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
