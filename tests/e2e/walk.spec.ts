import { expect, test, type Locator, type Page } from '@playwright/test';
import { LANGUAGES, type Language } from '../../web/src/boot/i18n/languages';
import { openPage, pageUrl } from './support/helpers';
import { scanScreen, type Finding } from './support/walk';
import { lookupText, type TextKey } from '../../web/src/boot/i18n/texts';
import { DEMO, signIn, startWorld, storeSubscription, type World } from './support/world';

// Every screen in every language: one language per screen, no label cut off, no control covered.
// The screens are reached the way a user reaches them (rail, tiles, tabs), signed in to the
// stand-in panel with a stored subscription, and signed out for the sign-in screens.

const NARROW = { width: 420, height: 720 };
const WIDE = { width: 1100, height: 720 };
const PHONE = { width: 390, height: 780 };

// Screens photographed in these languages, to be looked at: one language per screen.
const PHOTOGRAPHED: readonly Language[] = ['de', 'en', 'zh-CN'];
const PHOTOS = [
  'dashboard',
  'settings',
  'shop',
  'compact home',
  'no servers',
  'compact no servers',
  'phone no servers',
];

/** A text of the page in one language, from the text table. */
function text(key: TextKey, language: Language): string {
  return lookupText(key, language);
}

class Walk {
  readonly findings: string[] = [];
  outputPath: ((name: string) => string) | null = null;
  constructor(
    private readonly page: Page,
    private readonly language: Language,
  ) {}

  async screen(name: string, ready: Locator) {
    await expect(ready, `${name} did not show`).toBeVisible({
      timeout: 20_000,
    });
    // Let fades and slides end: a half-faded label has no settled box.
    await this.page.waitForTimeout(350);
    const found: Finding[] = await scanScreen(this.page, this.language);
    if (this.outputPath && PHOTOGRAPHED.includes(this.language) && PHOTOS.includes(name)) {
      await this.page.screenshot({ path: this.outputPath(`${name.replaceAll(' ', '-')}-${this.language}.png`) });
    }
    for (const f of found) this.findings.push(`${name}: ${f.kind} "${f.text}" at ${f.where}`);
  }
}

async function press(locator: Locator) {
  await locator.click();
}

/** The settings panel, opened from the rail unless it is open already (the rail toggles it). */
async function openSettings(page: Page) {
  if (!(await page.getByTestId('panel-settings').isVisible())) await press(page.getByTestId('rail-settings'));
  await expect(page.getByTestId('panel-settings')).toBeVisible();
}

test.describe('walk, signed in', () => {
  let world: World;
  test.beforeAll(async () => {
    world = await startWorld();
    await world.invoke('init_oss_config');
    await signIn(world);
    await storeSubscription(world);
  });
  test.afterAll(async () => {
    await world?.invoke('stop_core').catch(() => {});
    await world?.stop();
  });

  for (const language of LANGUAGES) {
    test(`every screen in ${language}`, async ({ page }, info) => {
      test.setTimeout(180_000);
      const walk = new Walk(page, language);
      walk.outputPath = (name) => info.outputPath(name);
      await world.open(page, { viewport: WIDE, theme: 0, language });

      // The map is fetched after the node list: the dashboard is looked at once it is drawn.
      await expect(page.getByTestId('world-map')).toHaveAttribute('data-shapes', 'loaded', { timeout: 20_000 });
      await page.waitForFunction(
        () => (window as { __tavrelMapFirstDrawMs__?: number }).__tavrelMapFirstDrawMs__ !== undefined,
      );
      // Every country with its latency beside its name, the narrowest the names get.
      await press(page.getByTestId('test-latency'));
      await expect(page.getByTestId('test-latency')).toBeEnabled({ timeout: 30_000 });
      await walk.screen('dashboard', page.locator('[data-testid^="country-"]').first());
      await press(page.locator('[data-testid^="country-"]').first());
      await walk.screen('dashboard, country open', page.getByTestId('node-row').first());
      await press(page.getByTestId('tab-advanced'));
      await walk.screen('advanced', page.getByTestId('advanced-panel'));
      await press(page.getByTestId('tab-countries'));

      await press(page.getByTestId('rail-settings'));
      await walk.screen('settings', page.getByTestId('settings-usage'));
      await press(page.getByTestId('theme-row'));
      await walk.screen('settings, themes', page.getByTestId('theme-list'));
      await press(page.getByTestId('language-row'));
      await walk.screen('settings, languages', page.getByTestId('language-list'));

      for (const tile of ['orders', 'traffic-log', 'notices', 'invite'] as const) {
        await openSettings(page);
        await press(page.getByTestId(`tile-${tile}`));
        await walk.screen(tile, page.getByTestId(`panel-${tile}`));
      }
      await openSettings(page);
      await press(page.getByTestId('tile-shop'));
      await walk.screen('shop', page.getByTestId('plan-grid'));
      await press(page.getByTestId('gift-card-open'));
      await walk.screen('gift card', page.getByTestId('gift-card-modal'));
      await page.keyboard.press('Escape');
      await expect(page.getByTestId('gift-card-modal')).toHaveCount(0);

      await press(page.getByTestId('rail-rules'));
      await walk.screen('rules', page.getByTestId('rule-stats'));
      await press(page.getByTestId('rail-connections'));
      await walk.screen('connections', page.getByTestId('panel-connections'));
      await page.keyboard.press('Escape');
      await expect(page.getByTestId('panel-connections')).toHaveCount(0);

      // The compact layout of a narrow window.
      await page.setViewportSize(NARROW);
      await walk.screen('compact home', page.getByTestId('usage-card'));
      await press(page.getByTestId('usage-card'));
      await walk.screen('compact details', page.getByTestId('connection-details'));
      await page.keyboard.press('Escape');
      await expect(page.getByTestId('connection-details')).toHaveCount(0);
      await press(page.getByTestId('nav-countries'));
      await walk.screen('compact servers', page.getByTestId('country-card').first());
      await press(page.getByTestId('nav-shop'));
      await walk.screen('compact shop', page.getByTestId('plan-card').first());
      await press(page.getByTestId('nav-settings'));
      await walk.screen('compact settings', page.getByTestId('account-card'));
      await press(page.getByTestId('language-value'));
      await walk.screen('compact languages', page.getByTestId('language-sheet'));
      await page.keyboard.press('Escape');
      await expect(page.getByTestId('language-sheet')).toHaveCount(0);

      expect(walk.findings).toEqual([]);
    });
  }
});

test.describe('walk, an account without a plan', () => {
  let world: World;
  test.beforeAll(async () => {
    world = await startWorld();
    await world.knob('accounts', { email: DEMO.email, set: { plan_id: null, expired_at: 0, transfer_enable: 0 } });
    await world.invoke('init_oss_config');
    await signIn(world);
    await storeSubscription(world).catch(() => {});
  });
  test.afterAll(async () => {
    await world?.stop();
  });

  // Connect with no server says so in a message that leaves Connect free, to press again once a
  // plan is bought: the desktop card, the narrow window's quick connect, the phone.
  for (const language of LANGUAGES) {
    test(`the no-servers message in ${language}`, async ({ page }, info) => {
      const walk = new Walk(page, language);
      walk.outputPath = (name) => info.outputPath(name);
      const message = page
        .locator('[data-toast-type="warning"]')
        .filter({ hasText: text('no_servers_title', language) });

      await world.open(page, { viewport: WIDE, theme: 0, language });
      await expect(page.getByTestId('dashboard')).toBeVisible({ timeout: 20_000 });
      await press(page.getByTestId('connect'));
      await walk.screen('no servers', message);

      await page.setViewportSize(NARROW);
      await press(page.getByTestId('quick-connect').getByRole('button', { name: text('quick_connect', language) }));
      await walk.screen('compact no servers', message.last());

      await page.addInitScript(() => {
        (window as unknown as { __TAVREL_OS__: { platform: string } }).__TAVREL_OS__ = { platform: 'android' };
      });
      await world.open(page, { viewport: PHONE, theme: 14, language });
      await expect(page.getByTestId('mobile-root')).toHaveAttribute('data-view', 'app', { timeout: 20_000 });
      await press(page.getByTestId('quick-connect').getByRole('button', { name: text('quick_connect', language) }));
      await walk.screen('phone no servers', message);

      expect(walk.findings).toEqual([]);
    });
  }
});

test.describe('walk, signed out', () => {
  let world: World;
  test.beforeAll(async () => {
    world = await startWorld();
    await world.invoke('init_oss_config');
  });
  test.afterAll(async () => {
    await world?.stop();
  });

  for (const language of LANGUAGES) {
    test(`sign-in screens and the start-up error in ${language}`, async ({ page }) => {
      const walk = new Walk(page, language);
      await world.open(page, { viewport: WIDE, theme: 0, language });
      await walk.screen('sign in', page.getByTestId('login-form'));
      await page.getByTestId('login-form').locator('input').first().fill('someone@tavrel.test');
      await press(page.getByTestId('login-next'));
      await walk.screen('sign in, password', page.getByTestId('login-submit'));
      await press(page.getByTestId('to-register'));
      await walk.screen('register', page.getByTestId('register-form'));

      // No panel answers the global harness: the start-up ends in its error view.
      await page.setViewportSize(WIDE);
      await openPage(page, pageUrl());
      await page.evaluate((l) => localStorage.setItem('brimvale-language', l), language);
      await openPage(page, pageUrl());
      await walk.screen('start-up error', page.locator('[data-session-view="init_error"]'));
      await expect(page.getByTestId('init-error-hint')).not.toBeEmpty();

      // A phone has no window buttons.
      await page.addInitScript(() => {
        (window as unknown as { __TAVREL_OS__: { platform: string } }).__TAVREL_OS__ = { platform: 'android' };
      });
      await world.open(page, {
        viewport: { width: 390, height: 780 },
        theme: 14,
        language,
      });
      await walk.screen('phone sign in', page.getByTestId('login-form'));
      await expect(page.getByTestId('title-bar-buttons')).toHaveCount(0);

      expect(walk.findings).toEqual([]);
    });
  }
});
