import { expect, test } from '@playwright/test';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { startWorld, type World } from './support/world';

// A settings.yaml that does not parse, found at start: the page says so once, with where the
// user's file was kept, and the file is there byte for byte.

const BROKEN = 'proxy:\n  mixed_port: 17002\n  mode: [rule\n';

let world: World;
test.beforeAll(async () => {
  world = await startWorld({ configFiles: { 'settings.yaml': BROKEN } });
});
test.afterAll(async () => {
  await world?.stop();
});

test('a broken settings file is told once, with the place it was kept', async ({ page }, info) => {
  // One load only (the browser's language is English): a first load that stores a language
  // would take the notice, and the second load would find it told already.
  await world.open(page);
  const toast = page.getByRole('status').filter({ hasText: 'Your settings file could not be read' });
  await expect(toast).toBeVisible();
  await expect(toast).toContainText('The default settings are in use (ports, theme and the rest).');

  const dir = path.join(world.configHome, 'com.core.Tavrel');
  const kept = readdirSync(dir).find((name) => name.startsWith('settings.yaml.broken-'));
  expect(kept, 'the broken file is kept aside').toBeDefined();
  await expect(toast).toContainText(`Your file was kept as ${path.join(dir, kept!)}`);
  expect(readFileSync(path.join(dir, kept!), 'utf8')).toBe(BROKEN);
  await page.screenshot({ path: info.outputPath('settings-file-notice.png') });

  // The page started again in the same run: already told, nothing left to tell.
  await page.reload();
  await expect(page.getByTestId('desktop-root')).toHaveAttribute('data-session-view', 'login');
  expect(await world.invoke('take_settings_notice')).toBeNull();
  await expect(page.getByText('Your settings file could not be read')).toHaveCount(0);
});
