#!/usr/bin/env node
// Prints how the desktop dashboard performs in headless Chromium on a scripted native half
// (bench/web_dashboard/): the render time with 1,000 nodes, the world map's first draw, and the
// JS heap before and after ten minutes' worth of live traffic events (1,200 events, sent as fast
// as the page takes them). Figures only; nothing is asserted.
//
//   node bench/web_dashboard.mjs [--runs N] [--nodes N]
import { rmSync } from 'node:fs';
import { loadavg } from 'node:os';
import path from 'node:path';

import { benchDir, buildBenchPage, launchChromium, numberOption, serveFolder } from './web_common.mjs';

const runs = numberOption('--runs', 5);
const nodes = numberOption('--nodes', 1000);

const out = await buildBenchPage(path.join(benchDir, 'web_dashboard'), 'dashboard');
const { server, base } = await serveFolder(out);

const browser = await launchChromium(['--js-flags=--expose-gc', '--enable-precise-memory-info']);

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
