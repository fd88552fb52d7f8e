import { expect, test, type Page } from '@playwright/test';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { pixelStats } from './support/helpers';
import { signIn, startWorld, storeSubscription, type World } from './support/world';

// The connections and rules panels against the real native half and the stand-in core: live
// connections made by this test through the core's mixed port, and custom rules that the native
// half writes, applies and the core reloads.

/** A local site whose answers trickle on, so the connections through the proxy stay open. */
function startTrickleSite(): Promise<http.Server> {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    const timer = setInterval(() => res.write('x'.repeat(2048)), 100);
    const stop = () => clearInterval(timer);
    res.on('close', stop);
    req.on('close', stop);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

/** Opens a request through the HTTP proxy on the mixed port; the answer is read and dropped. */
function throughProxy(proxyPort: number, url: string): http.ClientRequest {
  const target = new URL(url);
  const req = http.request({
    host: '127.0.0.1',
    port: proxyPort,
    method: 'GET',
    path: url,
    headers: { Host: target.host },
    agent: false,
  });
  req.on('response', (res) => {
    res.on('data', () => {});
    res.on('error', () => {});
  });
  req.on('error', () => {}); // closing the connection from the panel ends it this way
  req.end();
  return req;
}

async function shot(page: Page, browser: import('@playwright/test').Browser, file: string) {
  const png = await page.screenshot({ path: file });
  const stats = await pixelStats(browser, png);
  expect(stats.variance, 'a blank screenshot').toBeGreaterThan(20);
  expect(stats.distinctColours, 'a flat screenshot').toBeGreaterThan(50);
}

test.describe('connections and rules panels', () => {
  let world: World;
  let site: http.Server;

  test.beforeAll(async () => {
    world = await startWorld();
    site = await startTrickleSite();
    await world.invoke('init_oss_config');
    await signIn(world);
    // The stored subscription: the core's rules come from it.
    await storeSubscription(world);
  });

  test.afterAll(async () => {
    await world?.invoke('stop_core').catch(() => {});
    site?.close();
    site?.closeAllConnections();
    await world?.stop();
  });

  test('live connections through the mixed port: list, close one, close all', async ({ page, browser }, info) => {
    await world.invoke('start_core');
    const config = await world.invoke<string>('get_config_content');
    const mixedPort = Number(/^mixed-port:\s*'?(\d+)/m.exec(config)?.[1]);
    expect(mixedPort).toBeGreaterThan(0);
    const sitePort = (site.address() as AddressInfo).port;

    await world.open(page, { theme: 0, language: 'zh-CN' });
    await expect(page.getByTestId('dashboard')).toBeVisible({ timeout: 20_000 });
    const requests = [1, 2, 3].map((i) => throughProxy(mixedPort, `http://127.0.0.1:${sitePort}/stream/${i}`));
    try {
      await page.getByTestId('rail-connections').click();
      const panel = page.getByTestId('panel-connections');
      await expect(panel.getByTestId('connection-item')).toHaveCount(3, { timeout: 15_000 });
      await expect(panel.getByText('活跃 (3)')).toBeVisible();
      // The trickle is measured: a rate tag appears once a connection has two samples.
      await expect(panel.getByTestId('connection-rate').first()).toBeVisible({ timeout: 10_000 });
      await page.waitForTimeout(300); // the overlay's spring settles
      await shot(page, browser, info.outputPath('connections-live.png'));

      const first = panel.getByTestId('connection-item').first();
      await first.hover();
      await first.getByTitle('关闭连接').click();
      await expect(panel.getByTestId('connection-item')).toHaveCount(2, { timeout: 10_000 });
      await expect(panel.getByText('已关闭 (1)')).toBeVisible();

      await panel.getByRole('button', { name: '全部关闭' }).click();
      await expect(panel.getByText('暂无活跃连接')).toBeVisible({ timeout: 10_000 });
      await expect(panel.getByRole('button', { name: '全部关闭' })).toBeDisabled();
      await panel.getByText('已关闭 (3)').click();
      await expect(panel.getByTestId('connection-item')).toHaveCount(3);
      await shot(page, browser, info.outputPath('connections-closed.png'));
    } finally {
      for (const r of requests) r.destroy();
    }
  });

  test('rules: core stopped, start it, add a prepend rule, block a rule, reset', async ({ page, browser }, info) => {
    await world.open(page, { theme: 14, language: 'zh-CN' });
    await expect(page.getByTestId('dashboard')).toBeVisible({ timeout: 20_000 });
    // The dashboard starts the core for its latency figures (again once the subscription download
    // of the sign-in lands); stop it under the open page once those figures are in.
    await expect
      .poll(() => world.invoke<{ running: boolean }>('get_core_status').then((s) => s.running), { timeout: 15_000 })
      .toBe(true);
    await expect(page.getByRole('button', { name: /最快国家 \d+ms/ })).toBeVisible({ timeout: 20_000 });
    await world.invoke('stop_core');
    await page.getByTestId('rail-rules').click();
    const panel = page.getByTestId('panel-rules');
    await expect(panel.getByText('内核未运行，请先启动内核')).toBeVisible({ timeout: 10_000 });
    await page.waitForTimeout(300);
    await shot(page, browser, info.outputPath('rules-core-stopped.png'));

    await panel.getByRole('button', { name: '启动内核' }).click();
    await expect(panel.getByTestId('rule-row').first()).toBeVisible({ timeout: 20_000 });
    const before = await panel.getByTestId('rule-row').count();

    await panel.getByRole('button', { name: '添加规则' }).click();
    const form = panel.getByTestId('rule-form');
    await form.getByPlaceholder('example.com').fill('  e2e.tavrel.test  ');
    await form.getByTestId('rule-form-submit').click();
    const added = panel.getByTestId('rule-row').filter({ hasText: 'e2e.tavrel.test' });
    await expect(added).toHaveCount(1, { timeout: 15_000 });
    await expect(added).toHaveAttribute('data-source', 'prepend');
    await expect(added.getByText('前置')).toBeVisible();
    await expect(panel.getByTestId('rule-row').first()).toContainText('e2e.tavrel.test');
    await shot(page, browser, info.outputPath('rules-prepend.png'));

    // Block the subscription's "cn" rule: it leaves the running list.
    const cn = panel.getByTestId('rule-row').filter({ has: page.locator('span[title="cn"]') });
    await expect(cn).toHaveCount(1);
    await cn.hover();
    await cn.getByTitle('屏蔽此规则').click();
    await expect(cn).toHaveCount(0, { timeout: 15_000 });
    await expect(panel.getByTestId('rule-stats')).toContainText('屏蔽 1');

    await panel.getByRole('button', { name: '重置' }).click();
    await panel.getByText('确定', { exact: true }).click();
    await expect(added).toHaveCount(0, { timeout: 15_000 });
    await expect(panel.getByTestId('rule-stats')).not.toContainText('屏蔽');
    await expect(panel.getByTestId('rule-row')).toHaveCount(before);
    await shot(page, browser, info.outputPath('rules-reset.png'));
  });
});
