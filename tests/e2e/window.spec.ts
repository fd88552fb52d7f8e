import { expect, test } from '@playwright/test';
import { openPage, pageUrl, token } from './support/helpers';

// The harness answers the page's window calls through the same bridge as the windowed shell and
// records what they did to its main window.
test.describe('window calls through the page bridge', () => {
  const auth = () => ({ Authorization: `Bearer ${token()}` });

  test('minimize from the title bar reaches the main window', async ({ page, request }) => {
    const windows = async () => (await request.get(`${pageUrl()}/test/windows`, { headers: auth() })).json();

    const direct = await request.post(`${pageUrl()}/invoke`, {
      headers: auth(),
      data: { cmd: 'plugin:window|minimize', args: {} },
    });
    expect(await direct.json()).toEqual({ ok: null });
    expect((await windows()).main.operations).toContain('minimize');

    const refused = await request.post(`${pageUrl()}/invoke`, {
      headers: auth(),
      data: { cmd: 'plugin:vpn|get_vpn_status', args: {} },
    });
    expect(await refused.json()).toEqual({ err: 'vpn.get_vpn_status not allowed. Command not found' });

    await openPage(page, pageUrl());
    const before = ((await windows()).main.operations as string[]).filter((o) => o === 'minimize').length;
    await page.getByRole('button', { name: '最小化' }).first().click();
    await expect
      .poll(async () => ((await windows()).main.operations as string[]).filter((o) => o === 'minimize').length)
      .toBe(before + 1);
  });
});
