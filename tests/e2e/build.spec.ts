import { expect, test } from '@playwright/test';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';

// The executable embeds web/dist as it is: it must hold exactly the page's files.

function walk(dir: string, base = dir): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    return statSync(full).isDirectory() ? walk(full, base) : [path.relative(base, full).split(path.sep).join('/')];
  });
}

test('the built file set holds exactly the page files', () => {
  const dist = process.env.TAVREL_E2E_DIST!;
  const files = walk(dist).sort();
  const flags = files.filter((f) => f.startsWith('flags/'));
  const assets = files.filter((f) => f.startsWith('assets/'));
  const rest = files.filter((f) => !f.startsWith('flags/') && !f.startsWith('assets/'));

  expect(rest).toEqual(['app-icon.png', 'geo/countries-110m.json', 'index.html']);
  expect(flags).toHaveLength(70);
  for (const f of flags) expect(f).toMatch(/^flags\/[a-z]{2}\.svg$/);

  const kinds = assets.map((a) => {
    if (/^assets\/index-[\w-]+\.js$/.test(a)) return 'boot';
    if (/^assets\/App-[\w-]+\.js$/.test(a)) return 'desktop';
    if (/^assets\/MobileApp-[\w-]+\.js$/.test(a)) return 'mobile';
    // Screens and panels fetched when they first open count with the shared pieces.
    if (/^assets\/[A-Z]\w*-[\w-]+\.js$/.test(a) && !/^assets\/(App|AnimatedToastStack)-/.test(a)) return 'shared';
    if (/^assets\/head-[\w-]+\.js$/.test(a)) return 'head';
    if (/^assets\/index-[\w-]+\.css$/.test(a)) return 'style';
    if (/^assets\/shared-[\w-]+\.js$/.test(a)) return 'shared';
    const lang = /^assets\/lang-([\w-]+)-[\w-]{8}\.js$/.exec(a);
    if (lang) return `lang ${lang[1]}`;
    // The animation library and the toast stack that moves with it, fetched with the first toast.
    if (/^assets\/motion-[\w-]+\.js$/.test(a)) return 'motion';
    if (/^assets\/AnimatedToastStack-[\w-]+\.js$/.test(a)) return 'toast motion';
    // The QR encoder, fetched when a payment answer must be drawn as a code.
    if (/^assets\/qrcode-[\w-]+\.js$/.test(a)) return 'qrcode';
    // The table of twenty themes, fetched when the theme changes or a screen lists them.
    if (/^assets\/themes-[\w-]+\.js$/.test(a)) return 'themes';
    return `unexpected ${a}`;
  });
  // Code shared by the screens and the libraries may come in more than one piece.
  expect([...new Set(kinds)].sort()).toEqual(
    [
      'boot',
      'desktop',
      'mobile',
      'head',
      'shared',
      'style',
      'motion',
      'toast motion',
      'qrcode',
      'themes',
      ...['en', 'zh-CN', 'zh-TW', 'jp', 'nl', 'de', 'fr', 'es', 'pt', 'ru'].map((l) => `lang ${l}`),
    ].sort(),
  );
  for (const kind of kinds.filter((k) => k !== 'shared'))
    expect(
      kinds.filter((k) => k === kind),
      kind,
    ).toHaveLength(1);
  expect(files.some((f) => f.endsWith('.map'))).toBe(false);

  const html = readFileSync(path.join(dist, 'index.html'), 'utf8');
  const csp = /http-equiv="Content-Security-Policy" content="([^"]+)"/.exec(html)?.[1] ?? '';
  expect(csp).toContain("script-src 'self'");
  expect(csp).not.toMatch(/script-src[^;]*(unsafe-inline|unsafe-eval|https?:)/);
  expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
  expect(html).not.toMatch(/<script[^>]*src="(?!\/assets\/)/);
  // Nothing the first screen does not need is fetched with the page.
  expect(html).not.toMatch(/(motion|lang|themes)-[\w-]+\.js/);
});
