import { expect, test } from '@playwright/test';
import { openPage, pageUrl, token } from './support/helpers';

test.describe('boot', () => {
  test('title, platform class, version through the bridge, token kept out of the address', async ({
    page,
    request,
  }) => {
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    const requested: string[] = [];
    page.on('request', (r) => requested.push(new URL(r.url()).pathname));

    await openPage(page, pageUrl());
    await expect(page).toHaveTitle('Tavrel');
    await expect(page.locator('html')).toHaveClass(/(^|\s)platform-linux(\s|$)/);
    await expect(page.locator('html')).toHaveAttribute('lang', 'en');

    const direct = await request.post(`${pageUrl()}/invoke`, {
      headers: { Authorization: `Bearer ${token()}` },
      data: { cmd: 'get_version', args: {} },
    });
    const { ok: version } = await direct.json();
    expect(version).toMatch(/^\d+\.\d+\.\d+/);
    await expect(page.getByTestId('version')).toHaveText(`v${version}`);

    expect(new URL(page.url()).searchParams.has('token')).toBe(false);
    expect(requested.some((p) => /\/assets\/App-[\w-]+\.js$/.test(p))).toBe(true);
    expect(requested.some((p) => /MobileApp/.test(p))).toBe(false);
    // One language and no animation library come with the first screen; each file comes once.
    expect(requested.filter((p) => /\/assets\/lang-/.test(p))).toEqual([
      expect.stringMatching(/\/assets\/lang-en-[\w-]+\.js$/),
    ]);
    expect(requested.some((p) => /\/assets\/motion-/.test(p))).toBe(false);
    const scripts = requested.filter((p) => p.startsWith('/assets/'));
    expect(new Set(scripts).size).toBe(scripts.length);
    // Nor the signed-in view's dialogs: the notice's HTML sanitiser alone is a tenth of the script.
    expect(requested.some((p) => /\/assets\/(NoticeModal|UpdateModal)-/.test(p))).toBe(false);
    for (const p of scripts.filter((s) => s.endsWith('.js'))) {
      const body = await (await request.get(`${pageUrl()}${p}`)).text();
      expect(body, p).not.toContain('ALLOWED_ATTR');
    }
    expect(errors).toEqual([]);

    // A reload finds the token in session storage.
    await page.reload();
    await expect(page.getByTestId('version')).toHaveText(`v${version}`);
  });

  test('refuses the bridge without the right token', async ({ request }) => {
    const bad = await request.post(`${pageUrl()}/invoke`, {
      headers: { Authorization: 'Bearer wrong' },
      data: { cmd: 'get_version', args: {} },
    });
    expect(bad.status()).toBeGreaterThanOrEqual(400);
  });

  test('the stored theme is on the document before the body exists', async ({ page }) => {
    await page.addInitScript(() => {
      const w = window as unknown as { __bgAtBody?: string };
      const check = () => {
        if (document.body && w.__bgAtBody === undefined) {
          w.__bgAtBody = document.documentElement.style.getPropertyValue('--background');
          observer.disconnect();
        }
      };
      const observer = new MutationObserver(check);
      observer.observe(document, { childList: true, subtree: true });
    });
    await openPage(page, pageUrl(), { theme: 19 });
    expect(await page.evaluate(() => (window as unknown as { __bgAtBody?: string }).__bgAtBody)).toBe('0 0% 0%');
    await expect(page.locator('body')).toHaveClass(/theme-dark/);

    for (const stored of ['20', '-1', 'abc']) {
      await page.evaluate((s) => localStorage.setItem('brimvale-theme-index', s), stored);
      await page.reload();
      expect(await page.evaluate(() => (window as unknown as { __bgAtBody?: string }).__bgAtBody)).toBe('340 35% 98%');
    }
  });

  test('the guard keeps browser functions away until developer mode is unlocked', async ({ page }) => {
    await openPage(page, pageUrl());
    await expect(page.getByTestId('version')).toHaveAttribute('data-state', 'ready');
    await page.evaluate(() => {
      const w = window as unknown as { __seen: Array<[string, boolean]>; __marker: number };
      w.__seen = [];
      w.__marker = 42;
      const record = (e: Event) => {
        if (e instanceof KeyboardEvent && ['Control', 'Shift', 'Meta', 'Alt'].includes(e.key)) return;
        const name = e instanceof KeyboardEvent ? `${e.ctrlKey ? 'C-' : ''}${e.shiftKey ? 'S-' : ''}${e.key}` : e.type;
        w.__seen.push([name, e.defaultPrevented]);
      };
      window.addEventListener('keydown', record);
      window.addEventListener('contextmenu', record);
    });
    for (const key of ['F5', 'Control+r', 'F12', 'Control+Shift+I', 'Control+Shift+i', 'Control+Shift+R', 'a']) {
      await page.keyboard.press(key);
    }
    await page.mouse.click(400, 300, { button: 'right' });
    const seen = await page.evaluate(() => (window as unknown as { __seen: Array<[string, boolean]> }).__seen);
    expect(seen).toEqual([
      ['F5', true],
      ['C-r', true],
      ['F12', true],
      ['C-S-I', true],
      ['C-S-i', true],
      ['C-S-R', false],
      ['a', false],
      ['contextmenu', true],
    ]);
    // Nothing above reloaded the page.
    expect(await page.evaluate(() => (window as unknown as { __marker?: number }).__marker)).toBe(42);

    await page.evaluate(() => {
      (window as unknown as { __devModeEnabled__: boolean }).__devModeEnabled__ = true;
      (window as unknown as { __seen: unknown[] }).__seen = [];
    });
    await page.keyboard.press('F12');
    await page.mouse.click(400, 300, { button: 'right' });
    await page.keyboard.press('Escape');
    const unlocked = await page.evaluate(() => (window as unknown as { __seen: Array<[string, boolean]> }).__seen);
    expect(unlocked.slice(0, 2)).toEqual([
      ['F12', false],
      ['contextmenu', false],
    ]);
  });

  test('the page files are served with their types, unknown paths give the page', async ({ request }) => {
    const flag = await request.get(`${pageUrl()}/flags/cn.svg`);
    expect(flag.status()).toBe(200);
    expect(flag.headers()['content-type']).toContain('image/svg+xml');
    expect(await flag.text()).toContain('<svg');

    const geo = await request.get(`${pageUrl()}/geo/countries-110m.json`);
    const topo = await geo.json();
    expect(topo.type).toBe('Topology');
    expect(topo.objects.countries.geometries.length).toBe(177);

    const icon = await request.get(`${pageUrl()}/app-icon.png`);
    expect(icon.headers()['content-type']).toContain('image/png');

    const unknown = await request.get(`${pageUrl()}/flags/zz.svg`);
    expect(await unknown.text()).toContain('<div id="root">');
  });
});
