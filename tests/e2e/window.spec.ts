import { expect, test } from '@playwright/test';
import { startWorld, type World } from './support/world';

// The harness answers the page's window calls through the same bridge as the windowed shell and
// records what they did to its main window.
test.describe('window calls through the page bridge', () => {
  let world: World;
  test.beforeAll(async () => {
    world = await startWorld();
  });
  test.afterAll(async () => {
    await world?.stop();
  });

  const windowOps = async (): Promise<string[]> => {
    const res = await fetch(`${world.url}/test/windows`, { headers: { Authorization: `Bearer ${world.token}` } });
    return ((await res.json()) as { main: { operations: string[] } }).main.operations;
  };
  const minimizes = async () => (await windowOps()).filter((o) => o === 'minimize').length;

  test('minimize answers for real and reaches the main window', async ({ page }) => {
    expect(await world.invoke('plugin:window|minimize')).toBeNull();
    expect(await minimizes()).toBe(1);
    await expect(world.invoke('plugin:vpn|get_vpn_status')).rejects.toBe(
      'vpn.get_vpn_status not allowed. Command not found',
    );

    // The title bar's own button takes the same road.
    await world.open(page, { language: 'zh-CN' });
    await page.getByRole('button', { name: '最小化' }).first().click();
    await expect.poll(minimizes).toBe(2);
  });
});
