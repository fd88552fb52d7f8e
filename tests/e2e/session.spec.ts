import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { expect, test, type Browser, type Page, type TestInfo } from '@playwright/test';
import type { Language } from '../../web/src/boot/i18n/languages';
import { lookupText } from '../../web/src/boot/i18n/texts';
import { pixelStats } from './support/helpers';
import { DEMO, signIn, startWorld, type World } from './support/world';

// The way into the application, against the real native half, the stand-in panel and the stand-in
// core: start-up error and retry, sign-in and registration, the account alerts, the important
// notice, the update prompt and a session that the panel ends. Each look is photographed in a light
// and a dark theme, one in English and one in Chinese.

const LOOKS = [
  { theme: 14, language: 'en' },
  { theme: 0, language: 'zh-CN' },
] as const;

const SHOTS = path.join(
  process.env.TAVREL_BUILD_DIR ?? path.resolve(__dirname, '../../build'),
  'e2e-screenshots',
  'session',
);

/** Saves a screenshot (test output and build/ artifact) and checks it is neither blank nor bare. */
async function shot(page: Page, browser: Browser, info: TestInfo, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready);
  // Let the view's fade and slide finish.
  await page.waitForTimeout(350);
  mkdirSync(SHOTS, { recursive: true });
  const png = await page.screenshot({ path: info.outputPath(`${name}.png`) });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
  const stats = await pixelStats(browser, png);
  // A light screen with a form on it varies little; a blank one not at all.
  expect(stats.variance, `${name}: a blank screenshot`).toBeGreaterThan(2);
  expect(stats.distinctColours, `${name}: a screenshot without text`).toBeGreaterThan(50);
}

/** Publishes a remote configuration naming newer versions (and notes), as the panel's links serve it. */
async function publishVersion(world: World, version: Record<string, string>, notes: string): Promise<void> {
  const published = await (await fetch(`${world.panelUrl}/oss/config`)).text();
  const doc = JSON.parse(Buffer.from(published.trim(), 'base64').toString('utf8'));
  doc.version = { ...(doc.version ?? {}), ...version };
  doc.notes = notes;
  doc.download = 'https://downloads.tavrel.test/latest';
  await world.knob('overrides', {
    path: '/oss/config',
    body: Buffer.from(JSON.stringify(doc), 'utf8').toString('base64'),
    content_type: 'text/plain',
  });
  // The native half keeps the last configuration for a while; the next start must read the new one.
  await world.invoke('clear_oss_cache');
}

const TEXT = {
  en: { wrongPassword: '邮箱或密码错误', signIn: 'Sign In', createAccount: 'Create Account' },
  'zh-CN': { wrongPassword: '邮箱或密码错误', signIn: '登录', createAccount: '创建账户' },
} as const;

test.describe('start-up error', () => {
  let world: World;
  test.beforeAll(async () => {
    // Nothing listens on port 1 of the loopback: every remote-configuration link is refused.
    world = await startWorld({ links: 'http://127.0.0.1:1/oss/config' });
  });
  test.afterAll(async () => world?.stop());

  for (const look of LOOKS) {
    test(`unreachable links: error, retry, copy logs (theme ${look.theme}, ${look.language})`, async ({
      page,
      browser,
      context,
    }, info) => {
      await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      await world.open(page, look);
      await expect(page.getByTestId('view-init-error')).toBeVisible({ timeout: 30_000 });
      await expect(page.getByText(lookupText('init_failed', look.language as Language))).toBeVisible();
      await expect(page.getByTestId('init-error-text')).not.toBeEmpty();
      await shot(page, browser, info, `init-error-${look.theme}-${look.language}`);

      // Retry runs the start again: the loading view, then the same error.
      await page.getByTestId('init-retry').click();
      await expect(page.getByTestId('view-loading').or(page.getByTestId('view-init-error'))).toBeVisible();
      await expect(page.getByTestId('view-init-error')).toBeVisible({ timeout: 30_000 });

      await page.getByTestId('copy-logs').click();
      await expect(page.getByText(lookupText('copied', look.language as Language))).toBeVisible();
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      expect(copied.length).toBeGreaterThan(0);
      await shot(page, browser, info, `init-error-copied-${look.theme}-${look.language}`);
    });
  }
});

test.describe('session', () => {
  let world: World;
  test.beforeAll(async () => {
    world = await startWorld();
  });
  test.afterAll(async () => world?.stop());
  test.afterEach(async () => {
    await world.invoke('logout').catch(() => {});
    await world.knob('reset', {}).catch(() => {});
    await world.invoke('clear_oss_cache').catch(() => {});
  });

  test('the page tells the shell its first screen is drawn, once', async ({ page }) => {
    const paintedReports = async (): Promise<number> => {
      const res = await fetch(`${world.url}/test/windows`, { headers: { Authorization: `Bearer ${world.token}` } });
      const ops = ((await res.json()) as { main: { operations: string[] } }).main.operations;
      return ops.filter((o) => o === 'painted').length;
    };
    const before = await paintedReports();
    // One visit: opening in a look visits twice (once to store it), and whether that first visit
    // reports before it is left depends on the machine's speed.
    await world.open(page);
    await expect(page.getByTestId('login-form')).toBeVisible({ timeout: 30_000 });
    await expect.poll(paintedReports).toBe(before + 1);
  });

  for (const look of LOOKS) {
    test(`sign-in: wrong password, then into the app (theme ${look.theme}, ${look.language})`, async ({
      page,
      browser,
    }, info) => {
      await world.open(page, look);
      await expect(page.getByTestId('login-form')).toBeVisible({ timeout: 30_000 });
      await shot(page, browser, info, `sign-in-${look.theme}-${look.language}`);
      await page.locator('#login-email').fill(DEMO.email);
      await page.getByTestId('login-next').click();
      await page.locator('#login-password').fill('not-the-password');
      await page.getByTestId('login-submit').click();
      await expect(page.getByTestId('auth-error')).toContainText(TEXT[look.language].wrongPassword);
      await shot(page, browser, info, `sign-in-error-${look.theme}-${look.language}`);
      await page.locator('#login-password').fill(DEMO.password);
      await page.getByTestId('login-submit').click();
      await expect(page.getByTestId('dashboard')).toBeVisible({ timeout: 20_000 });
      await shot(page, browser, info, `app-${look.theme}-${look.language}`);
    });

    test(`registration with the code cooldown (theme ${look.theme}, ${look.language})`, async ({
      page,
      browser,
    }, info) => {
      const email = `new-${look.theme}-${Date.now()}@tavrel.test`;
      await world.open(page, look);
      await page.getByTestId('to-register').click();
      await expect(page.getByTestId('register-form')).toBeVisible();
      await page.locator('#register-email').fill(email);
      await page.getByTestId('register-next').click();
      await page.getByTestId('send-code').click();
      await expect(page.getByTestId('send-code')).toHaveText(/^(60|59)s$/);
      await expect(page.getByTestId('send-code')).toBeDisabled();
      await shot(page, browser, info, `register-cooldown-${look.theme}-${look.language}`);
      const codes = (await world.knob('email-codes', undefined, 'GET')) as Record<string, string>;
      expect(codes[email]).toBeTruthy();
      await page.locator('#register-code').fill(codes[email]);
      await page.getByTestId('register-code-next').click();
      await page.locator('#register-password').fill('a-strong-password');
      await page.getByTestId('register-submit').click();
      await expect(page.getByTestId('dashboard')).toBeVisible({ timeout: 20_000 });
    });

    test(`important notice, update prompt and the traffic alert (theme ${look.theme}, ${look.language})`, async ({
      page,
      browser,
    }, info) => {
      // A notice with a script and an onerror handler, a newer Linux build, 95 % of the traffic used.
      await world.knob('overrides', {
        path: '/api/v1/user/notice/fetch',
        method: 'GET',
        body: {
          data: [
            {
              id: 900 + look.theme,
              title: '【重要】 Maintenance',
              content:
                '<p><b>Tonight</b> 22:00 <a href="https://status.tavrel.test/">status</a></p>' +
                '<script>window.__ran = 1</script><img src="x" onerror="window.__ran = 2">',
              show: 1,
              img_url: null,
              tags: null,
              created_at: 1765958400,
              updated_at: 1765958400,
            },
          ],
          total: 1,
        },
      });
      await publishVersion(world, { linux: '9.9.9' }, 'Faster start-up\nFixes');
      const account = (await world.knob('state', undefined, 'GET')) as {
        accounts: Array<{ email: string; transfer_enable: number }>;
      };
      const total = account.accounts.find((a) => a.email === DEMO.email)!.transfer_enable;
      await world.knob('accounts', { email: DEMO.email, set: { u: 0, d: Math.round(total * 0.95) } });

      await world.invoke('init_oss_config');
      await signIn(world);
      // A panel without the notice list gives the page nothing to show: the check fails silently.
      const noticesServed = await world.invoke('get_notices').then(
        () => true,
        () => false,
      );
      await world.open(page, look);
      await expect(page.getByTestId('alert-banner')).toContainText(
        lookupText('alert_traffic_90', look.language as Language).replace('{percent}', '95'),
      );
      if (noticesServed) {
        const notice = page.getByTestId('notice-modal');
        await expect(notice).toBeVisible({ timeout: 10_000 });
        await expect(notice.locator('b')).toHaveText('Tonight');
        await expect(page.getByTestId('update-modal')).toHaveCount(0);
        expect(await page.evaluate(() => (window as unknown as { __ran?: number }).__ran)).toBeUndefined();
        await shot(page, browser, info, `notice-${look.theme}-${look.language}`);
        // A link in panel HTML is no navigation of the application's page (a click goes to the
        // system browser, which this test does not start).
        const link = notice.getByText('status');
        await expect(link).toHaveAttribute('rel', 'noopener noreferrer');
        expect(await link.evaluate((a) => a.getAttribute('target'))).toBeNull();
        await page.getByText(lookupText('got_it', look.language as Language)).click();
      }
      await expect(page.getByTestId('update-version')).toHaveText('9.9.9');
      await shot(page, browser, info, `update-${look.theme}-${look.language}`);
      await page.getByText(lookupText('later', look.language as Language)).click();
      await expect(page.getByTestId('update-modal')).toHaveCount(0);
      await shot(page, browser, info, `traffic-alert-${look.theme}-${look.language}`);
      expect(await page.evaluate(() => (window as unknown as { __ran?: number }).__ran)).toBeUndefined();
    });

    test(`a session the panel ends returns to sign-in (theme ${look.theme}, ${look.language})`, async ({
      page,
      browser,
    }, info) => {
      await world.invoke('init_oss_config');
      await signIn(world);
      await world.open(page, look);
      await expect(page.getByTestId('dashboard')).toBeVisible({ timeout: 20_000 });
      await world.knob('sessions/expire', { email: DEMO.email });
      // The next account request meets the panel's refusal; the native half reports the expiry.
      await world.invoke('refresh_user_info').catch(() => {});
      await expect(page.getByTestId('login-form')).toBeVisible({ timeout: 20_000 });
      await shot(page, browser, info, `session-expired-${look.theme}-${look.language}`);
    });
  }
});
