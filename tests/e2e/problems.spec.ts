import { expect, test, type Page } from '@playwright/test';
import { readFileSync, readdirSync } from 'node:fs';
import { createServer as createNetServer } from 'node:net';
import path from 'node:path';
import type { Language } from '../../web/src/boot/i18n/languages';
import { lookupText } from '../../web/src/boot/i18n/texts';
import { scanScreen } from './support/walk';
import { signIn, startWorld, storeSubscription, type World } from './support/world';

// What goes wrong under the page is told on every layout alike: a core that stopped on its own
// (killed here from outside, as a crash would end it) and a settings file that could not be read.

const LAYOUTS = [
  { name: 'desktop', viewport: { width: 1100, height: 720 }, phone: false },
  { name: 'phone', viewport: { width: 390, height: 780 }, phone: true },
] as const;
type Layout = (typeof LAYOUTS)[number];

const LANGUAGES_SHOWN: readonly Language[] = ['de', 'en', 'zh-CN'];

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

/**
 * The processes whose command line names this world's data folder: its proxy core. The keeper that
 * runs the core names it in its own command line too, but is not the core.
 */
function corePids(world: World): number[] {
  const pids: number[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmdline = readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      const program = cmdline.split('\0')[0];
      if (cmdline.includes(world.appDataDir) && !program.endsWith('tavrel-keeper')) pids.push(Number(entry));
    } catch {
      // ended while we looked
    }
  }
  return pids;
}

/** Opens the page in a layout; without a language it loads once, in the browser's (English). */
async function open(world: World, page: Page, layout: Layout, language?: Language) {
  if (layout.phone) {
    await page.addInitScript(() => {
      (window as unknown as { __TAVREL_OS__: { platform: string } }).__TAVREL_OS__ = { platform: 'android' };
    });
  }
  if (language === undefined) await world.open(page, { viewport: layout.viewport });
  else await world.open(page, { viewport: layout.viewport, theme: layout.phone ? 14 : 0, language });
}

test.describe('a core that stopped on its own', () => {
  let world: World;
  test.beforeAll(async () => {
    world = await startWorld();
    // Ports the OS picked: the core never meets another test's in the default ranges.
    await world.invoke('patch_settings', {
      patch: { proxy: { mixed_port: await freePort(), controller_port: await freePort() } },
    });
    await world.invoke('init_oss_config');
    await signIn(world);
    await storeSubscription(world);
  });
  test.afterAll(async () => {
    await world?.invoke('stop_core').catch(() => {});
    await world?.stop();
  });

  for (const layout of LAYOUTS) {
    for (const language of LANGUAGES_SHOWN) {
      test(`is told on the ${layout.name} page in ${language}, over no control`, async ({ page }, info) => {
        await open(world, page, layout, language);
        const signedIn = layout.phone
          ? page.getByTestId('mobile-root').and(page.locator('[data-view="app"]'))
          : page.getByTestId('dashboard');
        await expect(signedIn).toBeVisible({ timeout: 20_000 });
        if (layout.phone) {
          await world.invoke('start_core');
        } else {
          // The dashboard starts the core for its latency figures (again once the sign-in's
          // subscription download lands): the one to kill is the core those figures came from.
          await expect(page.getByTestId('fastest-delay')).toContainText('ms', { timeout: 30_000 });
        }
        await expect.poll(() => corePids(world).length, { timeout: 15_000 }).toBe(1);

        const banner = page.getByTestId('system-problem');
        await expect(banner).toHaveCount(0);
        for (const pid of corePids(world)) process.kill(pid, 'SIGKILL');
        await expect(banner).toBeVisible({ timeout: 10_000 });
        await expect(banner).toHaveAttribute('data-problem-kind', 'core-stopped');
        await expect(banner).toContainText(lookupText('core_stopped', language));
        await page.waitForTimeout(350);
        const covered = (await scanScreen(page, language)).filter((f) => f.kind === 'covered');
        expect(covered).toEqual([]);
        await page.screenshot({ path: info.outputPath(`core-stopped-${layout.name}-${language}.png`) });

        await banner.getByRole('button', { name: lookupText('close', language) }).click();
        await expect(banner).toHaveCount(0);
      });
    }
  }
});

const BROKEN = 'proxy:\n  mixed_port: 17002\n  mode: [rule\n';

for (const layout of LAYOUTS) {
  test.describe(`a broken settings file, on the ${layout.name} page`, () => {
    let world: World;
    test.beforeAll(async () => {
      world = await startWorld({ configFiles: { 'settings.yaml': BROKEN } });
    });
    test.afterAll(async () => {
      await world?.stop();
    });

    test('is told once, with the place the file was kept', async ({ page }, info) => {
      // One load only: a first load that stores a language would take the notice.
      await open(world, page, layout);
      const toast = page.getByRole('status').filter({ hasText: lookupText('settings_file_unreadable', 'en') });
      await expect(toast).toBeVisible({ timeout: 20_000 });
      const dir = path.join(world.configHome, 'com.core.Tavrel');
      const kept = readdirSync(dir).find((name) => name.startsWith('settings.yaml.broken-'));
      expect(kept, 'the broken file is kept aside').toBeDefined();
      await expect(toast).toContainText(path.join(dir, kept!));
      await page.screenshot({ path: info.outputPath(`settings-notice-${layout.name}.png`) });

      await page.reload();
      await expect(page.getByTestId(layout.phone ? 'mobile-root' : 'desktop-root')).toHaveAttribute(
        layout.phone ? 'data-view' : 'data-session-view',
        'login',
        { timeout: 20_000 },
      );
      await expect(page.getByText(lookupText('settings_file_unreadable', 'en'))).toHaveCount(0);
    });
  });
}
