#!/usr/bin/env node
// Prints how the desktop dashboard performs in headless Chromium on a scripted native half
// (bench/web_dashboard/): the render time with 1,000 nodes, the world map's first draw, and the
// JS heap before and after ten minutes' worth of live traffic events (1,200 events, sent as fast
// as the page takes them). Figures only; nothing is asserted.
//
//   node bench/web_dashboard.mjs [--runs N] [--nodes N]
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = path.resolve(here, '../web');
const pageRoot = path.join(here, 'web_dashboard');
const require = createRequire(path.join(webRoot, 'package.json'));
const { chromium } = require('playwright-core');
const vite = await import(require.resolve('vite'));

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && Number(args[at + 1]) > 0 ? Number(args[at + 1]) : fallback;
};
const runs = opt('--runs', 5);
const nodes = opt('--nodes', 1000);

// The page's own build set-up (flag, world-shape and text plug-ins), pointed at the bench page.
const out = mkdtempSync(path.join(tmpdir(), 'tavrel-bench-dashboard-'));
const loaded = await vite.loadConfigFromFile({ command: 'build', mode: 'production' }, path.join(webRoot, 'vite.config.ts'));
await vite.build({
  ...loaded.config,
  configFile: false,
  root: pageRoot,
  logLevel: 'warn',
  resolve: {
    alias: [
      { find: /^react$/, replacement: path.join(webRoot, 'node_modules/react/index.js') },
      { find: /^react\/(.*)$/, replacement: path.join(webRoot, 'node_modules/react/$1') },
      { find: /^react-dom\/(.*)$/, replacement: path.join(webRoot, 'node_modules/react-dom/$1') },
    ],
  },
  build: { outDir: out, emptyOutDir: true, target: 'es2022' },
});

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png' };
const server = createServer((req, res) => {
  let p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  if (p === '/') p = '/index.html';
  const file = path.join(out, path.normalize(p));
  if (!file.startsWith(out) || !existsSync(file)) {
    res.statusCode = 404;
    return res.end();
  }
  res.setHeader('content-type', types[path.extname(file)] ?? 'application/octet-stream');
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--js-flags=--expose-gc', '--enable-precise-memory-info'],
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const render = [];
const map = [];
let heap = null;
try {
  for (let i = 0; i < runs; i++) {
    const page = await browser.newPage({ viewport: { width: 1100, height: 720 } });
    await page.goto(`${base}/?nodes=${nodes}`);
    await page.waitForFunction(() => window.__bench__?.ready === true, null, { timeout: 30_000 });
    await page.waitForFunction(() => typeof window.__tavrelMapFirstDrawMs__ === 'number', null, { timeout: 30_000 });
    render.push(await page.evaluate(() => window.__bench__.renderMs));
    map.push(await page.evaluate(() => window.__tavrelMapFirstDrawMs__));
    if (i === runs - 1) {
      // Ten minutes of live traffic: one event every 500 ms, 1,200 in all, while connected.
      await page.click('[data-testid="connect"]');
      await page.waitForSelector('[data-testid="traffic-graph"]');
      await page.waitForTimeout(500);
      const measure = () =>
        page.evaluate(() => {
          window.gc?.();
          return performance.memory?.usedJSHeapSize ?? 0;
        });
      const send = (n) =>
        page.evaluate(async (count) => {
          for (let k = 0; k < count; k++) {
            window.__bench__.emit('traffic-update', { upload_speed: 1e5 * Math.random(), download_speed: 1e6 * Math.random() });
            if (k % 10 === 9) await new Promise((r) => requestAnimationFrame(() => r(null)));
          }
        }, n);
      await send(2400); // warm-up: the chart code is compiled and optimised, caches filled
      const before = await measure();
      await send(1200);
      const after = await measure();
      await send(1200);
      const after2 = await measure();
      heap = { before, after, after2 };
    }
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
  rmSync(out, { recursive: true, force: true });
}

const ms = (x) => `${x.toFixed(1)} ms`;
const mb = (x) => `${(x / 1048576).toFixed(2)} MB`;
console.log(`dashboard benchmark (${runs} cold loads, median; machine load ${loadavg()[0].toFixed(1)})`);
console.log(`  render with ${nodes} nodes           ${ms(median(render))}  (min ${ms(Math.min(...render))}, max ${ms(Math.max(...render))})`);
console.log(`  world map first draw                ${ms(median(map))}  (shapes fetched and parsed, first frame drawn)`);
if (heap) {
  console.log(`  JS heap before 10 min of traffic     ${mb(heap.before)}`);
  const delta = (x) => `${x >= heap.before ? '+' : ''}${mb(x - heap.before)}`;
  console.log(`  JS heap after 1,200 events (10 min)  ${mb(heap.after)}  (${delta(heap.after)})`);
  console.log(`  JS heap after 2,400 (20 min)         ${mb(heap.after2)}  (${delta(heap.after2)})`);
}
