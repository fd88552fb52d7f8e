import { expect, test, type Page } from '@playwright/test';
import { galleryUrl, hslToRgb, openPage, pageUrl, pixelStats } from './support/helpers';

// Backgrounds of the themes photographed below.
const BACKGROUNDS: Record<number, string> = { 14: '340 35% 98%', 0: '252 20% 11%', 19: '0 0% 0%' };

function near(a: number[], b: number[], tolerance = 6): boolean {
  return a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
}

async function visibleText(page: Page): Promise<string> {
  return (await page.locator('body').innerText()).trim();
}

test.describe('screens', () => {
  for (const theme of [14, 0, 19]) {
    test(`loading view in theme ${theme}`, async ({ page, browser }, info) => {
      await openPage(page, pageUrl(), { theme });
      await expect(page.getByTestId('desktop-root')).toBeVisible();
      await expect(page.getByTestId('version')).toHaveAttribute('data-state', 'ready');
      await page.evaluate(() => document.fonts.ready);
      const png = await page.screenshot({ path: info.outputPath(`loading-theme-${theme}.png`) });
      const stats = await pixelStats(browser, png);
      expect(stats.variance, 'a blank screenshot').toBeGreaterThan(20);
      expect(stats.distinctColours, 'a flat screenshot').toBeGreaterThan(50);
      expect(near(stats.corner, hslToRgb(BACKGROUNDS[theme])), `corner ${stats.corner}`).toBe(true);
      // On Linux the whole window, edges included, wears the theme's background.
      expect(near(stats.origin, hslToRgb(BACKGROUNDS[theme])), `origin ${stats.origin}`).toBe(true);
      expect(await visibleText(page)).toContain('Tavrel');
    });
  }

  test('the first render waits for the screen script, on the theme background and without a fallback', async ({
    page,
    browser,
  }, info) => {
    await openPage(page, pageUrl(), { theme: 0 });
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let asked!: () => void;
    const requested = new Promise<void>((r) => (asked = r));
    await page.route(/\/assets\/App-[\w-]+\.js$/, async (route) => {
      asked();
      await held;
      await route.continue();
    });
    // Whatever the root ever shows is noted from the very start of the page.
    await page.addInitScript(() => {
      const w = window as unknown as { __shown: string[] };
      w.__shown = [];
      new MutationObserver(() => {
        for (const el of document.querySelectorAll('[data-testid]')) {
          const id = el.getAttribute('data-testid')!;
          if (!w.__shown.includes(id)) w.__shown.push(id);
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.reload();
    await requested;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const png = await page.screenshot({ path: info.outputPath('waiting-for-screen-theme-0.png') });
    const stats = await pixelStats(browser, png);
    // No white flash and no half-drawn screen: the whole window wears the theme's background.
    expect(near(stats.corner, hslToRgb(BACKGROUNDS[0])), `corner ${stats.corner}`).toBe(true);
    expect(near(stats.origin, hslToRgb(BACKGROUNDS[0])), `origin ${stats.origin}`).toBe(true);
    expect(stats.variance).toBeLessThan(1);
    release();
    await expect(page.getByTestId('desktop-root')).toBeVisible();
    const shown = await page.evaluate(() => (window as unknown as { __shown: string[] }).__shown);
    expect(shown).not.toContain('loading-view');
  });

  for (const theme of [14, 0, 19]) {
    test(`gallery in theme ${theme}`, async ({ page, browser }, info) => {
      const errors: string[] = [];
      page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
      page.on('pageerror', (e) => errors.push(e.message));
      await openPage(page, galleryUrl(), { theme, query: 'gallery' });
      await expect(page.getByTestId('gallery')).toBeVisible();
      await expect(page.locator('[data-toast-type]')).toHaveCount(4);
      await expect(page.getByText('邮箱或密码错误')).toBeVisible();
      await page.waitForFunction(() => {
        const imgs = [...document.querySelectorAll('[data-testid="flags"] img')] as HTMLImageElement[];
        return imgs.length === 70 && imgs.every((i) => i.complete && i.naturalWidth > 0);
      });
      await expect(page.locator('[data-testid="flags"] [data-flag="globe"]')).toHaveCount(1);
      await page.evaluate(() => document.fonts.ready);
      const png = await page.screenshot({ path: info.outputPath(`gallery-theme-${theme}.png`) });
      const stats = await pixelStats(browser, png);
      expect(stats.variance).toBeGreaterThan(100);
      expect(stats.distinctColours).toBeGreaterThan(500);
      expect(await visibleText(page)).toContain('Tavrel gallery');
      // Motion, toasts and flags all live within the content security policy.
      expect(errors).toEqual([]);
    });
  }

  test('hostile panel content shows its formatting and runs nothing', async ({ page }) => {
    const violations: string[] = [];
    page.on('console', (m) => m.type() === 'error' && violations.push(m.text()));
    await openPage(page, galleryUrl(), { query: 'gallery&hostile' });
    const box = page.getByTestId('safe-html');
    await expect(box.locator('b')).toHaveText('bold');
    await expect(box.locator('script, iframe, form, input, style')).toHaveCount(0);
    await expect(box.locator('[onerror]')).toHaveCount(0);
    await expect(box.locator('a[href^="javascript"]')).toHaveCount(0);
    await expect(box.locator('a[href="https://example.com/x"]')).toHaveCount(1);
    await box.getByText('a bad link').click();
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(new URL(page.url()).pathname).toBe('/');
    // Parsing the content in the sanitiser's inert document makes the browser try the inline
    // handler and style; the page's policy blocks both. Nothing else may go wrong.
    for (const v of violations) expect(v).toMatch(/Content Security Policy.*The action has been blocked/s);
  });
});
