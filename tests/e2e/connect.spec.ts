import { expect, test, type Browser, type Page, type TestInfo } from '@playwright/test';
import { createServer as createNetServer } from 'node:net';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { pixelStats } from './support/helpers';
import { DEMO, signIn, startWorld, storeSubscription, type World } from './support/world';

// The connect road tells the truth, against the harness, the stand-in panel and the stand-in core:
// the panel serves V2Board 1.7's own subscription shape (groups named after the panel, the
// catch-all rule MATCH,<app_name>), so the country picked must be the one the core's catch-all
// group routes through; an account without a plan gets no "connected" at all; with TUN on the
// status strip says protected.

const APP_NAME = 'Lumen Cloud';

interface Grouped {
  countries: Array<{ code: string; name: string }>;
  nodesByCountry: Record<string, Array<{ name: string }>>;
  totalCount: number;
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createNetServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => resolve(port));
    });
  });
}

/** Asks the running core itself, through its controller, which member a group routes through. */
async function routedThrough(world: World, controllerPort: number, group: string): Promise<string> {
  const runtime = path.join(world.appDataDir, 'runtime.yaml');
  const configFile = existsSync(runtime) ? runtime : path.join(world.appDataDir, 'mihomo', 'config.yaml');
  const secret = /^secret:\s*['"]?([^'"\n]+?)['"]?\s*$/m.exec(readFileSync(configFile, 'utf8'))?.[1];
  const response = await fetch(`http://127.0.0.1:${controllerPort}/proxies/${encodeURIComponent(group)}`, {
    headers: secret ? { Authorization: `Bearer ${secret}` } : {},
  });
  expect(response.status, `GET /proxies/${group}`).toBe(200);
  return ((await response.json()) as { now: string }).now;
}

async function shoot(page: Page, browser: Browser, info: TestInfo, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready);
  const png = await page.screenshot({ path: info.outputPath(name) });
  const stats = await pixelStats(browser, png);
  expect(stats.variance, `${name}: a blank screenshot`).toBeGreaterThan(20);
  expect(stats.distinctColours, `${name}: a flat screenshot`).toBeGreaterThan(50);
}

function proxyStoreEnabled(world: World): boolean {
  const keyfile = path.join(world.configHome, 'glib-2.0', 'settings', 'keyfile');
  if (existsSync(keyfile)) return /^mode='manual'/m.test(readFileSync(keyfile, 'utf8'));
  const file = path.join(world.appDataDir, 'system_proxy.json');
  return existsSync(file) && (JSON.parse(readFileSync(file, 'utf8')) as { enabled?: boolean }).enabled === true;
}

async function coreRunning(world: World): Promise<boolean> {
  return (await world.invoke<{ running: boolean }>('get_core_status')).running;
}

async function prepare(world: World): Promise<number> {
  const controllerPort = await freePort();
  await world.invoke('patch_settings', {
    patch: { proxy: { mixed_port: await freePort(), controller_port: controllerPort } },
  });
  await world.invoke('init_oss_config');
  return controllerPort;
}

async function cleanUp(world: World | undefined, page: Page | undefined): Promise<void> {
  await page?.close();
  if (!world) return;
  await world.invoke('disable_tun_mode').catch(() => {});
  await world.invoke('disable_system_proxy').catch(() => {});
  await world.invoke('stop_core').catch(() => {});
  await world.stop();
}

test.describe.configure({ mode: 'serial' });

test.describe("against V2Board's own subscription", () => {
  let world: World;
  let page: Page;
  let controllerPort: number;
  let grouped: Grouped;

  test.beforeAll(async ({ browser }) => {
    world = await startWorld({ harnessArgs: ['--elevation', 'granted'] });
    await world.knob('settings', { app_name: APP_NAME });
    controllerPort = await prepare(world);
    await signIn(world);
    await storeSubscription(world);
    grouped = await world.invoke<Grouped>('get_nodes_grouped_by_country');
    page = await browser.newPage({ viewport: { width: 1100, height: 720 } });
    await world.open(page, { language: 'zh-CN' });
  });

  test.afterAll(() => cleanUp(world, page));

  test('the country picked is the country the catch-all group routes through', async ({ browser }, info) => {
    await expect(page.getByTestId('dashboard')).toBeVisible({ timeout: 20_000 });
    await expect.poll(() => coreRunning(world), { timeout: 20_000 }).toBe(true);
    // Before: the panel's group routes through its automatic member.
    expect(await routedThrough(world, controllerPort, APP_NAME)).toBe('自动选择');

    // Two countries in turn, so a second pick must move the route too.
    const picks = grouped.countries.slice(0, 2);
    expect(picks.length).toBeGreaterThan(0);
    for (const country of picks) {
      const card = page.getByTestId('connection-card');
      if ((await card.getAttribute('data-state')) === 'connected') {
        await page.getByTestId('disconnect').click();
        await expect(card).toHaveAttribute('data-state', 'disconnected');
      }
      await page.getByTestId(`country-${country.code}`).dblclick();
      await expect(card).toHaveAttribute('data-state', 'connected', { timeout: 20_000 });
      const now = await routedThrough(world, controllerPort, APP_NAME);
      const names = grouped.nodesByCountry[country.code].map((n) => n.name);
      expect(names, `${APP_NAME} routes through ${now}`).toContain(now);
      expect(proxyStoreEnabled(world)).toBe(true);
      await shoot(page, browser, info, `connected-${country.code}.png`);
    }
  });

  test('the node picked in the node list is the node the catch-all group routes through', async ({ browser }, info) => {
    const card = page.getByTestId('connection-card');
    await page.getByTestId('disconnect').click();
    await expect(card).toHaveAttribute('data-state', 'disconnected');
    // Not a country's first node: the pick itself must reach the core.
    const country = grouped.countries.find((c) => grouped.nodesByCountry[c.code].length > 1);
    expect(country, 'a country with two nodes').toBeTruthy();
    const node = grouped.nodesByCountry[country!.code][1].name;
    await page.getByTestId(`country-${country!.code}`).click();
    await page.locator(`[data-testid="node-row"][data-node=${JSON.stringify(node)}]`).dblclick();
    await expect(card).toHaveAttribute('data-state', 'connected', { timeout: 20_000 });
    expect(await routedThrough(world, controllerPort, APP_NAME)).toBe(node);
    await expect(card).toContainText(node);
    // The card's content fades in after the switch.
    await page.waitForTimeout(800);
    await shoot(page, browser, info, 'connected-node.png');
  });

  test('the compact dashboard connects through the country picked there too', async ({ browser }, info) => {
    await page.getByTestId('disconnect').click();
    await expect(page.getByTestId('connection-card')).toHaveAttribute('data-state', 'disconnected');
    const compact = await browser.newPage({ viewport: { width: 420, height: 720 } });
    try {
      await world.open(compact, { language: 'en' });
      await expect(compact.getByTestId('compact-dashboard')).toBeVisible({ timeout: 20_000 });
      await compact.getByTestId('nav-countries').click();
      const country = grouped.countries[grouped.countries.length - 1];
      const countryCard = compact.locator(`[data-testid="country-card"][data-country="${country.code}"]`);
      await countryCard.getByRole('button', { name: 'Connect', exact: true }).click();
      const header = compact.getByTestId('compact-home').getByTestId('connection-header');
      await expect(header).toHaveAttribute('data-state', 'connected', { timeout: 20_000 });
      const now = await routedThrough(world, controllerPort, APP_NAME);
      expect(grouped.nodesByCountry[country.code].map((n) => n.name)).toContain(now);
      await compact.waitForTimeout(800);
      await shoot(compact, browser, info, 'compact-connected.png');
      await compact.getByTestId('quick-connect').getByRole('button', { name: 'Disconnect' }).click();
      await expect(header).toHaveAttribute('data-state', 'disconnected');
      await expect.poll(() => proxyStoreEnabled(world)).toBe(false);
    } finally {
      await compact.close();
    }
  });

  test('the phone screen connects through the country picked there too', async ({ browser }, info) => {
    const phone = await browser.newPage({ viewport: { width: 390, height: 780 } });
    try {
      await phone.addInitScript(() => {
        (window as unknown as { __TAVREL_OS__: { platform: string } }).__TAVREL_OS__ = { platform: 'android' };
      });
      await world.open(phone, { language: 'en' });
      await expect(phone.getByTestId('mobile-root')).toHaveAttribute('data-view', 'app', { timeout: 20_000 });
      await phone.getByTestId('nav-countries').click();
      const country = grouped.countries[1];
      const countryCard = phone.locator(`[data-testid="country-card"][data-country="${country.code}"]`);
      await countryCard.getByRole('button', { name: 'Connect', exact: true }).click();
      const header = phone.getByTestId('compact-home').getByTestId('connection-header');
      await expect(header).toHaveAttribute('data-state', 'connected', { timeout: 20_000 });
      const now = await routedThrough(world, controllerPort, APP_NAME);
      expect(grouped.nodesByCountry[country.code].map((n) => n.name)).toContain(now);
      await phone.waitForTimeout(800);
      await shoot(phone, browser, info, 'phone-connected.png');
      await phone.getByTestId('quick-connect').getByRole('button', { name: 'Disconnect' }).click();
      await expect(header).toHaveAttribute('data-state', 'disconnected');
      await expect.poll(() => proxyStoreEnabled(world)).toBe(false);
    } finally {
      await phone.close();
    }
  });

  test('with TUN on the status strip says protected', async ({ browser }, info) => {
    await page.reload();
    await expect(page.getByTestId('dashboard')).toBeVisible({ timeout: 20_000 });
    if ((await page.getByTestId('connection-card').getAttribute('data-state')) === 'connected') {
      await page.getByTestId('disconnect').click();
    }
    await expect(page.getByTestId('connection-card')).toHaveAttribute('data-state', 'disconnected');
    const strip = page.getByTestId('status-strip');
    await expect(strip).toContainText('未保护');
    await page.getByTestId('tab-advanced').click();
    await page.getByTestId('tun-switch').click();
    await expect(page.getByTestId('tun-switch')).toHaveAttribute('aria-checked', 'true', { timeout: 20_000 });
    await expect(strip).toHaveAttribute('data-protection', 'tun');
    await expect(strip).toContainText('已保护（TUN）');
    await expect(strip).not.toContainText('未保护');
    await shoot(page, browser, info, 'tun-protected.png');
    await page.getByTestId('tun-switch').click();
    await expect(page.getByTestId('tun-switch')).toHaveAttribute('aria-checked', 'false', { timeout: 20_000 });
    await expect(strip).toContainText('未保护');
  });
});

test.describe('an account without a plan', () => {
  let world: World;
  let page: Page;

  test.beforeAll(async ({ browser }) => {
    world = await startWorld();
    // No plan: the panel answers the subscription with an empty body.
    await world.knob('accounts', { email: DEMO.email, set: { plan_id: null, expired_at: 0, transfer_enable: 0 } });
    await prepare(world);
    await signIn(world);
    await storeSubscription(world).catch(() => {});
    page = await browser.newPage({ viewport: { width: 1100, height: 720 } });
    await world.open(page, { language: 'zh-CN' });
  });

  test.afterAll(() => cleanUp(world, page));

  test('Connect says there are no servers, with the shop one click away, and changes nothing', async ({
    browser,
  }, info) => {
    await expect(page.getByTestId('dashboard')).toBeVisible({ timeout: 20_000 });
    const coreBefore = await coreRunning(world);
    await page.getByTestId('connect').click();
    const message = page.locator('[aria-live="polite"]').getByText('没有可用的服务器', { exact: true });
    await expect(message).toBeVisible();
    await expect(page.locator('[aria-live="polite"]')).toContainText('请购买或续费套餐以获取服务器。');
    // Nothing claimed: still disconnected, no timer, no system proxy, no core start.
    await page.waitForTimeout(1500);
    await expect(page.getByTestId('connection-card')).toHaveAttribute('data-state', 'disconnected');
    await expect(page.getByTestId('status-strip')).toHaveAttribute('data-state', 'disconnected');
    await expect(page.getByTestId('status-strip')).toContainText('未保护');
    await expect(page.getByTestId('connection-timer')).toHaveCount(0);
    expect(proxyStoreEnabled(world)).toBe(false);
    expect(await coreRunning(world)).toBe(coreBefore);
    await shoot(page, browser, info, 'no-servers.png');

    await page.getByTestId('toast-action').click();
    await expect(page.getByTestId('panel-shop')).toBeVisible();
  });
});

test.describe('nothing the user asked for fails in silence', () => {
  let world: World;
  let page: Page;

  test.beforeAll(async ({ browser }) => {
    // The consent prompt for TUN is declined; the stand-in's remote configuration names no chat.
    world = await startWorld({ harnessArgs: ['--elevation', 'declined'] });
    await prepare(world);
    await signIn(world);
    await storeSubscription(world);
    page = await browser.newPage({ viewport: { width: 1100, height: 720 } });
    await world.open(page, { language: 'en' });
    await expect(page.getByTestId('dashboard')).toBeVisible({ timeout: 20_000 });
  });

  test.afterAll(() => cleanUp(world, page));

  test('a TUN switch the system refused says so and stays off', async ({ browser }, info) => {
    await page.getByTestId('tab-advanced').click();
    await page.getByTestId('tun-switch').click();
    await expect(page.locator('[aria-live="polite"]')).toContainText('TUN mode could not be switched', {
      timeout: 20_000,
    });
    // Why, with its code, said once.
    const stack = page.getByTestId('toast-stack');
    await expect(stack).toContainText('E2001: Permission denied');
    await expect(stack).not.toContainText('Permission denied: E2001');
    await expect(page.getByTestId('tun-switch')).toHaveAttribute('aria-checked', 'false');
    await expect(page.getByTestId('status-strip')).not.toHaveAttribute('data-protection', 'tun');
    await shoot(page, browser, info, 'tun-refused.png');
  });

  test("the rail's Support without a configured chat says so", async () => {
    await page.getByTestId('rail-support').click();
    await expect(page.locator('[aria-live="polite"]')).toContainText('No support chat is set up for this service');
  });
});
