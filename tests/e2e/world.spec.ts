import { expect, test } from '@playwright/test';
import { DEMO, signIn, startWorld, type World } from './support/world';

// The fixture every signed-in screen test stands on: the real native half, wired to a fresh
// stand-in panel through its remote configuration.
test.describe('world', () => {
  let world: World;
  test.beforeAll(async () => {
    world = await startWorld();
  });
  test.afterAll(async () => {
    await world?.stop();
  });

  test('signs in through the bridge and the panel sees it', async () => {
    await world.invoke('init_oss_config');
    const user = await signIn(world);
    expect((user as { email: string }).email).toBe(DEMO.email);
    const journal = await world.knob<Array<{ path: string }>>('journal');
    expect(journal.some((e) => e.path.includes('/passport/auth/login'))).toBe(true);
    await expect(world.invoke('login', { email: DEMO.email, password: 'wrong' })).rejects.toBeTruthy();
  });

  test('serves the page in the stored language', async ({ page }) => {
    await world.open(page, { language: 'zh-CN', theme: 14 });
    await expect(page.locator('#root')).not.toBeEmpty();
    expect(await page.evaluate(() => localStorage.getItem('brimvale-language'))).toBe('zh-CN');
  });
});
