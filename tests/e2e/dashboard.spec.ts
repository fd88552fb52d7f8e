import { expect, test, type Browser, type Page, type TestInfo } from '@playwright/test';
import { createServer as createHttpServer, request as httpRequest, type Server } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { existsSync, readFileSync, appendFileSync } from 'node:fs';
import path from 'node:path';
import { pixelStats } from './support/helpers';
import { signIn, startWorld, storeSubscription, type World } from './support/world';

// The desktop dashboard against the real native half, the stand-in panel and the stand-in core:
// nodes by country, latency tests, connecting (card, timer, map arc, live graph fed by real traffic
// through the core's mixed port), the system proxy store, the advanced panel, and a disconnect
// pressed while a connect is still on its way.

const DARK_THEME = 0;

/** A port the OS hands out now; free again when this returns. */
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

interface Site {
  url: string;
  server: Server;
  /** What the address service answers; the tests change it once the real address is known. */
  address: { ip: string; country: string; city: string; org: string };
}

/** The local test site: a public-address service for the native lookups, and bytes to download. */
async function startSite(): Promise<Site> {
  const site = { address: { ip: '203.0.113.7', country: 'TW', city: 'Taipei', org: 'Tavrel Test ISP' } } as Site;
  const server = createHttpServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    if (url.pathname === '/ip') {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify(site.address));
      return;
    }
    if (url.pathname === '/bytes') {
      const n = Math.min(Number(url.searchParams.get('n') ?? 0) || 0, 16 * 1024 * 1024);
      res.setHeader('content-type', 'application/octet-stream');
      res.setHeader('content-length', String(n));
      res.end(Buffer.alloc(n, 7));
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
  site.server = server;
  site.url = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
  return site;
}

/** Downloads through the core's mixed port as an HTTP proxy; answers the bytes received. */
function downloadThroughProxy(proxyPort: number, target: string): Promise<number> {
  return new Promise((resolve, reject) => {
    const u = new URL(target);
    const req = httpRequest(
      { host: '127.0.0.1', port: proxyPort, method: 'GET', path: target, headers: { host: u.host } },
      (res) => {
        let n = 0;
        res.on('data', (d: Buffer) => (n += d.length));
        res.on('end', () => resolve(n));
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    req.end();
  });
}

/** What the native switch wrote to the system proxy store: GNOME's settings (key file) or our own file. */
function readProxyStore(world: World): { enabled: boolean; port: number | null } {
  const keyfile = path.join(world.configHome, 'glib-2.0', 'settings', 'keyfile');
  if (existsSync(keyfile)) {
    const text = readFileSync(keyfile, 'utf8');
    const section = (name: string) => {
      const m = new RegExp(`^\\[${name.replace(/\//g, '\\/')}\\]\\n([\\s\\S]*?)(?=^\\[|$(?![\\s\\S]))`, 'm').exec(text);
      return m ? m[1] : '';
    };
    const mode = /^mode='([^']*)'/m.exec(section('system/proxy'))?.[1];
    const port = /^port=(\d+)/m.exec(section('system/proxy/http'))?.[1];
    return { enabled: mode === 'manual', port: port ? Number(port) : null };
  }
  const file = path.join(world.appDataDir, 'system_proxy.json');
  if (!existsSync(file)) return { enabled: false, port: null };
  const j = JSON.parse(readFileSync(file, 'utf8')) as { enabled?: boolean; port?: number };
  return { enabled: j.enabled === true, port: j.port ?? null };
}

/** The subscription, through the native download when it exists, else straight from the stand-in. */
async function shoot(page: Page, browser: Browser, info: TestInfo, name: string): Promise<void> {
  const png = await page.screenshot({ path: info.outputPath(name) });
  const stats = await pixelStats(browser, png);
  expect(stats.variance, `${name}: a blank screenshot`).toBeGreaterThan(20);
  expect(stats.distinctColours, `${name}: a flat screenshot`).toBeGreaterThan(200);
}

interface Grouped {
  countries: Array<{ code: string; name: string }>;
  nodesByCountry: Record<string, Array<{ name: string }>>;
}

test.describe.configure({ mode: 'serial' });

test.describe('desktop dashboard', () => {
  let world: World;
  let site: Site;
  let mixedPort: number;
  let page: Page;
  let grouped: Grouped;

  test.beforeAll(async ({ browser }) => {
    site = await startSite();
    world = await startWorld({ harnessArgs: ['--ip-service', `${site.url}/ip`, '--elevation', 'granted'] });
    mixedPort = await freePort();
    const controllerPort = await freePort();
    await world.invoke('patch_settings', {
      patch: { proxy: { mixed_port: mixedPort, controller_port: controllerPort } },
    });
    await world.invoke('init_oss_config');
    await signIn(world);
    await storeSubscription(world);
    grouped = await world.invoke<Grouped>('get_nodes_grouped_by_country');
    page = await browser.newPage({ viewport: { width: 1100, height: 720 } });
    await world.open(page, { theme: DARK_THEME, language: 'zh-CN' });
  });

  test.afterAll(async () => {
    await page?.close();
    if (world) {
      await world.invoke('disable_system_proxy').catch(() => {});
      await world.invoke('stop_core').catch(() => {});
      await world.stop();
    }
    site?.server.close();
  });

  test('disconnected: countries with flags, the map with the user', async ({ browser }, info) => {
    await expect(page.getByTestId('dashboard')).toBeVisible({ timeout: 20_000 });
    const first = grouped.countries[0];
    await expect(page.getByTestId(`country-${first.code}`)).toBeVisible();
    await expect(page.locator('[data-testid^="country-"] img[data-flag]').first()).toBeVisible();
    await expect(page.getByTestId('world-map')).toHaveAttribute('data-shapes', 'loaded');
    await expect(page.getByTestId('ring-red')).toBeVisible();
    await expect(page.getByTestId('connection-card')).toHaveAttribute('data-state', 'disconnected');
    // The real address comes from the local address service.
    await expect(page.getByTestId('status-strip')).toContainText('203.0.113.7');
    await shoot(page, browser, info, 'dashboard-disconnected.png');
    // A node refresh with the same countries leaves the map as it is: no repaint of the whole canvas.
    await page.evaluate(() => {
      const w = window as unknown as { __mapResizes__: number };
      w.__mapResizes__ = 0;
      new MutationObserver((changes) => (w.__mapResizes__ += changes.length)).observe(
        document.querySelector('[data-testid="world-map"] canvas')!,
        { attributes: true, attributeFilter: ['width', 'height'] },
      );
    });
    await page.getByTestId('refresh-nodes').click();
    // The list is reloaded, then tested again: the test's end shows that the reload is through.
    await expect(page.getByTestId('test-latency')).toBeDisabled({ timeout: 10_000 });
    await expect(page.getByTestId('test-latency')).toBeEnabled({ timeout: 20_000 });
    expect(await page.evaluate(() => (window as unknown as { __mapResizes__: number }).__mapResizes__)).toBe(0);
    // From now on the address service plays the exit the proxy leaves from (the real one is cached).
    site.address = { ip: '198.51.100.20', country: 'HK', city: 'Hong Kong', org: 'Stand-in exit' };
  });

  test('latency labels, including a time-out', async ({ browser }, info) => {
    // The dashboard starts the core once nodes exist; then one node is scripted to time out.
    await expect
      .poll(async () => (await world.invoke<{ running: boolean }>('get_core_status')).running, { timeout: 20_000 })
      .toBe(true);
    const country = grouped.countries[0];
    const slow = grouped.nodesByCountry[country.code][0].name;
    const runtime = path.join(world.appDataDir, 'runtime.yaml');
    const configFile = existsSync(runtime) ? runtime : path.join(world.appDataDir, 'mihomo', 'config.yaml');
    appendFileSync(configFile, `\nx-standin:\n  delays:\n    ${JSON.stringify(slow)}: timeout\n`);
    await world.invoke('reload_config');

    await page.getByTestId(`country-${country.code}`).click();
    await expect(page.getByTestId('test-latency')).toBeEnabled({ timeout: 15_000 });
    await page.getByTestId('test-latency').click();
    const slowRow = page.locator(`[data-testid="node-row"][data-node=${JSON.stringify(slow)}]`);
    await expect(slowRow.getByTestId('node-delay')).toHaveText('超时', { timeout: 15_000 });
    await expect(
      page
        .getByTestId('node-delay')
        .filter({ hasText: /^\d+ms$/ })
        .first(),
    ).toBeVisible();
    await expect(page.getByTestId('fastest-delay')).toHaveText(/^\d+ms$/);
    await shoot(page, browser, info, 'dashboard-latency.png');
  });

  test('a country chosen: connecting, then connected with timer, arc and a graph fed by real traffic', async ({
    browser,
  }, info) => {
    // With the core stopped, the connect has to start it first: the connecting face stays a moment.
    await world.invoke('stop_core');
    const country = grouped.countries.find((c) => ['JP', 'SG', 'US', 'HK'].includes(c.code)) ?? grouped.countries[0];
    await page.getByTestId(`country-${country.code}`).dblclick();
    const card = page.getByTestId('connection-card');
    await expect(card).toHaveAttribute('data-state', /connecting|connected/);
    if ((await card.getAttribute('data-state')) === 'connecting')
      await shoot(page, browser, info, 'dashboard-connecting.png');
    await expect(card).toHaveAttribute('data-state', 'connected', { timeout: 20_000 });
    await expect.poll(() => readProxyStore(world)).toEqual({ enabled: true, port: mixedPort });

    await expect(page.getByTestId('connection-timer')).not.toHaveText('00:00:00', { timeout: 5000 });
    await expect(page.getByTestId('ring-green')).toBeVisible({ timeout: 10_000 });

    // Real traffic through the core's mixed port until the graph reports it.
    const deadline = Date.now() + 20_000;
    let moved = false;
    while (!moved && Date.now() < deadline) {
      const got = await downloadThroughProxy(mixedPort, `${site.url}/bytes?n=${4 * 1024 * 1024}`);
      expect(got).toBe(4 * 1024 * 1024);
      const text = (await page.getByTestId('traffic-down').textContent()) ?? '';
      moved = Number(/(\d+)/.exec(text)?.[1] ?? 0) > 0;
    }
    expect(moved, 'the live graph shows the download').toBe(true);
    // A few seconds more of paced traffic, so the picture shows a curve rather than a single step.
    const until = Date.now() + 6000;
    for (let k = 0; Date.now() < until; k++) {
      await downloadThroughProxy(mixedPort, `${site.url}/bytes?n=${(1 + (k % 4)) * 512 * 1024}`);
      await page.waitForTimeout(150);
    }
    await expect(page.getByTestId('status-strip')).toContainText('198.51.100.20');
    await shoot(page, browser, info, 'dashboard-connected.png');
  });

  test('disconnect switches the system proxy off', async ({ browser }, info) => {
    await page.getByTestId('disconnect').click();
    await expect(page.getByTestId('connection-card')).toHaveAttribute('data-state', 'disconnected');
    await expect.poll(() => readProxyStore(world).enabled).toBe(false);
    await expect(page.getByTestId('status-strip')).toHaveAttribute('data-state', 'disconnected');
    await shoot(page, browser, info, 'dashboard-after-disconnect.png');
  });

  test('the advanced panel switches the proxy mode and TUN', async ({ browser }, info) => {
    await expect
      .poll(async () => (await world.invoke<{ running: boolean }>('get_core_status')).running, { timeout: 20_000 })
      .toBe(true);
    await page.getByTestId('tab-advanced').click();
    await expect(page.getByTestId('advanced-panel')).toBeVisible();
    await expect(page.getByTestId('mode-rule')).toHaveAttribute('aria-pressed', 'true');
    await page.getByTestId('mode-global').click();
    await expect(page.getByTestId('mode-global')).toHaveAttribute('aria-pressed', 'true');
    await expect.poll(() => world.invoke<string>('get_proxy_mode')).toBe('global');

    await page.getByTestId('tun-switch').click();
    await expect(page.getByTestId('tun-switch')).toHaveAttribute('aria-checked', 'true', { timeout: 20_000 });
    expect(await world.invoke<boolean>('get_tun_status')).toBe(true);
    await page.waitForTimeout(400); // the switch's knob finishes its slide
    await shoot(page, browser, info, 'dashboard-advanced.png');

    // Back to where the other tests expect the core.
    await page.getByTestId('tun-switch').click();
    await expect(page.getByTestId('tun-switch')).toHaveAttribute('aria-checked', 'false', { timeout: 20_000 });
    await page.getByTestId('mode-rule').click();
    await expect.poll(() => world.invoke<string>('get_proxy_mode')).toBe('rule');
    await page.getByTestId('tab-countries').click();
  });

  test('a disconnect pressed while connecting leaves the system proxy off', async () => {
    await world.invoke('stop_core');
    await expect.poll(async () => (await world.invoke<{ running: boolean }>('get_core_status')).running).toBe(false);
    // Pressed at once, inside the page: the connecting face lasts only while the core starts.
    await page.evaluate(() => {
      (document.querySelector('[data-testid="connect"]') as HTMLButtonElement).click();
      const card = document.querySelector('[data-testid="connection-card"]')!;
      return new Promise<void>((resolve) => {
        const press = () => {
          const cancel = card.querySelector('[data-testid="cancel"]') as HTMLButtonElement | null;
          if (cancel) {
            cancel.click();
            resolve();
          } else requestAnimationFrame(press);
        };
        press();
      });
    });
    await expect(page.getByTestId('connection-card')).toHaveAttribute('data-state', 'disconnected');
    // The abandoned connect finishes starting the core; it must not switch the proxy on.
    await expect
      .poll(async () => (await world.invoke<{ running: boolean }>('get_core_status')).running, { timeout: 20_000 })
      .toBe(true);
    await page.waitForTimeout(1500);
    expect(readProxyStore(world).enabled).toBe(false);
    await expect(page.getByTestId('connection-card')).toHaveAttribute('data-state', 'disconnected');
  });
});
