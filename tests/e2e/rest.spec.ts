import { expect, test, type Page } from '@playwright/test';
import { startWorld } from './support/world';

// At rest nothing moves: every running loop is repainted each frame in software. The sign-in's
// decorative rings turn for a few seconds after the screen appears and after the user acts, then
// stop on a still frame.

/** Names of the animations running on the page now. */
function running(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.playState === 'running')
      .map((a) => (a as CSSAnimation).animationName || a.id || 'script animation'),
  );
}

test('the sign-in rests a few seconds after it appears; a click wakes its rings', async ({ page }) => {
  const world = await startWorld();
  try {
    await world.open(page, { viewport: { width: 1280, height: 800 } });
    await expect(page.locator('input[type="email"]')).toBeVisible({ timeout: 20_000 });
    await expect.poll(() => running(page), { timeout: 10_000 }).toEqual([]);
    // Still at rest a while later: nothing starts a loop of its own.
    await page.waitForTimeout(1500);
    expect(await running(page)).toEqual([]);

    await page.getByTestId('auth-layout').click({ position: { x: 900, y: 700 } });
    expect(await running(page)).toContain('spin');
    await expect.poll(() => running(page), { timeout: 10_000 }).toEqual([]);
  } finally {
    await world.stop();
  }
});
