import { expect, test, type Locator, type Page } from '@playwright/test';
import { signIn, startWorld, storeSubscription, type World } from './support/world';

// The dashboard from the keyboard: the node list walks with the arrow keys, Space opens a country,
// Enter connects, every row shows a focus ring and its Connect button; Escape closes the topmost
// overlay; a search without a match says so.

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

const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return {
      testid: el?.dataset.testid ?? null,
      ring: el ? getComputedStyle(el).boxShadow : 'none',
    };
  });

/** Whether the middle of `locator` is the element itself (nothing lies over it). */
const pressable = (locator: Locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && (el === hit || el.contains(hit));
  });

test('the node list works from the keyboard alone', async ({ page }, info) => {
  await world.open(page, {
    viewport: { width: 1100, height: 720 },
    theme: 0,
    language: 'en',
  });
  await expect(page.locator('[data-testid^="country-"]').first()).toBeVisible({
    timeout: 20_000,
  });

  await page.getByTestId('node-search').focus();
  await page.keyboard.press('ArrowDown');
  expect((await focused(page)).testid).toBe('fastest-row');
  await page.keyboard.press('ArrowDown');
  const country = await focused(page);
  expect(country.testid).toMatch(/^country-[A-Z]{2}$/);
  expect(country.ring, 'a visible focus ring').not.toBe('none');

  const row = page.getByTestId(country.testid!);
  await expect(row).toHaveAttribute('aria-expanded', 'false');
  await page.keyboard.press('Space');
  await expect(row).toHaveAttribute('aria-expanded', 'true');
  await page.keyboard.press('ArrowDown');
  expect((await focused(page)).testid).toBe('node-row');
  // The row's Connect shows for the focused row, with no mouse over it, and Tab reaches it.
  const connectButton = page.locator('[data-testid="node-row"]:focus-within [data-testid="node-connect"]');
  await expect(connectButton).toBeVisible();
  await page.keyboard.press('Tab');
  expect((await focused(page)).testid).toBe('node-connect');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('ArrowUp');
  expect((await focused(page)).testid).toBe(country.testid);
  await page.keyboard.press('Space');
  await expect(row).toHaveAttribute('aria-expanded', 'false');
  await page.screenshot({ path: info.outputPath('node-list-focus.png') });

  // Enter on a country connects to it.
  await page.keyboard.press('Enter');
  await expect(page.getByTestId('connection-card')).not.toHaveAttribute('data-state', 'disconnected', {
    timeout: 15_000,
  });
  await page
    .getByRole('button', { name: /Disconnect|Cancel/ })
    .first()
    .click();
  await expect(page.getByTestId('connection-card')).toHaveAttribute('data-state', 'disconnected', {
    timeout: 15_000,
  });

  // A search that finds nothing says so.
  await page.getByTestId('node-search').fill('no such place');
  await expect(page.getByTestId('no-match')).toHaveText('Nothing matches "no such place"');
  await page.getByTestId('node-search').fill('');
});

test('Escape closes the topmost overlay, one at a time', async ({ page }) => {
  await world.open(page, {
    viewport: { width: 1100, height: 720 },
    theme: 0,
    language: 'en',
  });
  await expect(page.getByTestId('connection-card')).toBeVisible({
    timeout: 20_000,
  });

  await page.getByTestId('rail-settings').click();
  await expect(page.getByTestId('panel-settings')).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(page.getByTestId('panel-settings')).toHaveCount(0);

  await page.getByTestId('shop-teaser').click();
  await expect(page.getByTestId('panel-shop')).toBeVisible();
  await page.getByTestId('gift-card-open').click();
  await expect(page.getByTestId('gift-card-modal')).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(page.getByTestId('gift-card-modal')).toHaveCount(0);
  await expect(page.getByTestId('panel-shop')).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(page.getByTestId('panel-shop')).toHaveCount(0);
});

test('the card tooltip leaves Connect pressable', async ({ page }, info) => {
  await world.open(page, {
    viewport: { width: 1100, height: 720 },
    theme: 0,
    language: 'de',
  });
  const card = page.getByTestId('connection-card');
  await expect(card).toHaveAttribute('data-state', 'disconnected', {
    timeout: 20_000,
  });
  const infoButton = card.getByRole('button', { name: /Latenztest/ });
  await infoButton.hover();
  await expect(card.getByRole('tooltip')).toBeVisible();
  expect(await pressable(card.getByTestId('connect'))).toBe(true);
  await page.screenshot({ path: info.outputPath('card-tooltip-de.png') });
});
