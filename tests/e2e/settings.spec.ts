import { expect, test, type Browser, type Page, type TestInfo } from '@playwright/test';
import { signIn, startWorld, type World } from './support/world';
import { hslToRgb, pixelStats } from './support/helpers';

// The settings panel against the real native half: signed in to the stand-in panel, opened from
// the side rail, switching the colour theme and the language of the whole page.

let world: World;
test.beforeAll(async () => {
  world = await startWorld();
  await world.invoke('init_oss_config');
  await signIn(world);
});
test.afterAll(async () => {
  await world?.stop();
});

async function shot(page: Page, browser: Browser, info: TestInfo, name: string) {
  await page.evaluate(() => document.fonts.ready);
  const png = await page.screenshot({ path: info.outputPath(name) });
  const stats = await pixelStats(browser, png);
  expect(stats.variance, `${name} is blank`).toBeGreaterThan(20);
  expect(stats.distinctColours, `${name} has no text`).toBeGreaterThan(50);
  return stats;
}

async function openSettings(page: Page) {
  await page.getByTestId('rail-settings').click();
  await expect(page.getByTestId('panel-settings')).toBeVisible();
}

test('switching the theme recolours the page and the language retranslates it', async ({ page, browser }, info) => {
  await world.open(page, { theme: 0, language: 'zh-CN' });
  await openSettings(page);
  const panel = page.getByTestId('panel-settings');
  await expect(panel.getByTestId('settings-email')).toHaveText('demo@tavrel.test');
  await expect(panel.getByText('流量使用')).toBeVisible();
  await expect(panel.getByText('语言', { exact: true })).toBeVisible();
  await shot(page, browser, info, 'settings-dark-zh.png');

  // Theme: pick the first light theme; the body background follows at once.
  await panel.getByTestId('theme-row').click();
  await expect(panel.getByTestId('theme-list')).toBeVisible();
  await panel.getByTestId('language-row').click();
  await expect(panel.getByTestId('theme-list')).toHaveCount(0);
  await panel.getByTestId('theme-row').click();
  const light = panel
    .getByTestId('theme-list')
    .getByText('亮色主题')
    .locator('xpath=following-sibling::div[1]')
    .getByTestId('theme-option')
    .first();
  const lightName = (await light.innerText()).trim();
  await light.click();
  await expect(panel.getByTestId('theme-list')).toHaveCount(0);
  await expect(panel.getByTestId('theme-row')).toContainText(lightName);
  const index = Number(await page.evaluate(() => localStorage.getItem('brimvale-theme-index')));
  const background = await page.evaluate(() =>
    getComputedStyle(document.documentElement).getPropertyValue('--background').trim(),
  );
  expect(index).toBeGreaterThan(0);
  const stats = await shot(page, browser, info, 'settings-light-zh.png');
  const [r, g, b] = hslToRgb(background);
  expect(r + g + b, 'a light background').toBeGreaterThan(600);
  expect(stats.mean, 'the screen turned light').toBeGreaterThan(150);

  // Language: English, everywhere at once (the side rail too).
  await panel.getByTestId('language-row').click();
  await panel.getByTestId('language-list').getByText('English').click();
  await expect(panel.getByText('Language', { exact: true })).toBeVisible();
  await expect(panel.getByRole('heading', { name: 'Settings' })).toBeVisible();
  await expect(page.getByTestId('rail-settings')).toContainText('Settings');
  expect(await page.evaluate(() => localStorage.getItem('brimvale-language'))).toBe('en');
  await shot(page, browser, info, 'settings-light-en.png');

  // Both choices survive a reload.
  await page.reload();
  await openSettings(page);
  await expect(page.getByTestId('panel-settings').getByText('Language', { exact: true })).toBeVisible();
  await expect(page.getByTestId('panel-settings').getByTestId('theme-row')).toContainText(lightName);
});

test('the account tiles lead to the other panels and the close cross returns to the dashboard', async ({ page }) => {
  await world.open(page, { theme: 0, language: 'zh-CN' });
  await openSettings(page);
  await page.getByTestId('panel-settings').getByText('公告通知').click();
  await expect(page.getByTestId('panel-notices')).toBeVisible();
  await page.getByTestId('rail-settings').click();
  await page.getByTestId('panel-settings').getByText('我的邀请').click();
  await expect(page.getByTestId('panel-invite')).toBeVisible();
  await page.getByTestId('panel-invite').getByRole('button', { name: '关闭' }).click();
  await expect(page.getByTestId('panel-invite')).toHaveCount(0);
});
