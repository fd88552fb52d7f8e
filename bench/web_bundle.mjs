#!/usr/bin/env node
// Prints the size of the built page (raw, gzip and brotli, per kind of file) and how fast it
// first renders in headless Chromium: first contentful paint and the moment the desktop screen
// is on the page, median of several cold loads. Figures only; nothing is asserted.
//
//   node bench/web_bundle.mjs [--runs N] [--no-build]
import { readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { brotliCompressSync, gzipSync, constants } from 'node:zlib';
import path from 'node:path';

import { launchChromium, numberOption, quietFlags, serveFolder, webRoot } from './web_common.mjs';

const dist = path.join(webRoot, 'dist');
const args = process.argv.slice(2);
const runs = numberOption('--runs', 7);
if (!args.includes('--no-build') || !existsSync(path.join(dist, 'index.html'))) {
  const r = spawnSync('npx', ['vite', 'build', '--logLevel', 'warn'], { cwd: webRoot, stdio: 'inherit' });
  if (r.status !== 0) process.exit(r.status ?? 1);
}

function walk(dir) {
  return readdirSync(dir).flatMap((n) => {
    const full = path.join(dir, n);
    return statSync(full).isDirectory() ? walk(full) : [full];
  });
}

const kindOf = (rel) =>
  rel.startsWith('flags/') ? 'flags (70 svg)'
    : rel.startsWith('geo/') ? 'world shapes'
    : rel.endsWith('.js') ? `script ${path.basename(rel).replace(/-[\w-]{8}\.js$/, '')}`
    : rel.endsWith('.css') ? 'style sheet'
    : rel;

const rows = new Map();
let total = { raw: 0, gz: 0, br: 0, files: 0 };
for (const file of walk(dist)) {
  const rel = path.relative(dist, file).split(path.sep).join('/');
  const data = readFileSync(file);
  const gz = gzipSync(data, { level: 9 }).length;
  const br = brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  const k = kindOf(rel);
  const row = rows.get(k) ?? { raw: 0, gz: 0, br: 0, files: 0 };
  for (const [key, v] of [['raw', data.length], ['gz', gz], ['br', br], ['files', 1]]) {
    row[key] += v;
    total[key] += v;
  }
  rows.set(k, row);
}

const kb = (n) => `${(n / 1024).toFixed(1)} KiB`.padStart(11);
console.log('web bundle size (dist/)');
console.log(`${'kind'.padEnd(28)}${'files'.padStart(6)}${'raw'.padStart(11)}${'gzip'.padStart(11)}${'brotli'.padStart(11)}`);
for (const [k, r] of [...rows].sort((a, b) => b[1].raw - a[1].raw)) {
  console.log(`${k.padEnd(28)}${String(r.files).padStart(6)}${kb(r.raw)}${kb(r.gz)}${kb(r.br)}`);
}
console.log(`${'total'.padEnd(28)}${String(total.files).padStart(6)}${kb(total.raw)}${kb(total.gz)}${kb(total.br)}`);

// First render: the built page from a loopback server, cold cache each run.
const { server, base } = await serveFolder(dist, { fallbackToIndex: true });
const url = `${base}/`;

const browser = await launchChromium(quietFlags);
const fcp = [];
const screen = [];
try {
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForSelector('[data-testid="desktop-root"]');
    const t = await page.evaluate(() => {
      const paint = performance.getEntriesByName('first-contentful-paint')[0];
      return { fcp: paint ? paint.startTime : NaN, now: performance.now() };
    });
    // The wait above polls; the page's own mark says when the screen really mounted.
    const rootAt = await page.evaluate(() => performance.getEntriesByName('tavrel:screen-mounted')[0]?.startTime ?? NaN);
    fcp.push(t.fcp);
    screen.push(Number.isNaN(rootAt) ? t.now : rootAt);
    await context.close();
  }
} finally {
  await browser.close();
  server.close();
}
const median = (xs) => {
  const s = xs.filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
console.log(`\nfirst render, headless Chromium, ${runs} cold loads (median)`);
console.log(`first contentful paint   ${median(fcp).toFixed(1)} ms`);
console.log(`desktop screen mounted   ${median(screen).toFixed(1)} ms`);
