#!/usr/bin/env node
// Rules panel with a long rule list (default 10,000) in headless Chromium: time from mounting the
// panel to its first rows on screen, rows in the page, frame times while the list scrolls from top
// to bottom, and the time a search takes to redraw. Figures only; nothing is asserted.
//
//   node bench/web_rules.mjs [--rules N] [--runs N]
import { rmSync } from 'node:fs';
import { loadavg } from 'node:os';
import path from 'node:path';

import { benchDir, buildBenchPage, launchChromium, numberOption, serveFolder } from './web_common.mjs';

const ruleCount = numberOption('--rules', 10_000);
const runs = numberOption('--runs', 3);

const out = await buildBenchPage(path.join(benchDir, 'web_rules'), 'rules');
const { server, base } = await serveFolder(out);
const url = `${base}/index.html?rules=${ruleCount}`;

const browser = await launchChromium(['--no-first-run']);
const results = [];
try {
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForSelector('[data-testid="rule-row"]');
    const r = await page.evaluate(async () => {
      const mount = performance.getEntriesByName('bench:mount')[0].startTime;
      const firstRows = performance.getEntriesByName('bench:first-rows')[0]?.startTime ?? performance.now();
      const answered = performance.getEntriesByName('bench:rules-answered')[0]?.startTime ?? mount;
      const rowsInPage = document.querySelectorAll('[data-testid="rule-row"]').length;
      const list = document.querySelector('[data-testid="rule-list"]');
      const frame = () => new Promise((res) => requestAnimationFrame(res));
      await frame();
      // Scroll top to bottom in steps of 120 px per frame; record the time between frames.
      const gaps = [];
      let last = performance.now();
      const steps = Math.ceil((list.scrollHeight - list.clientHeight) / 120);
      for (let s = 0; s < Math.min(steps, 3000); s++) {
        list.scrollTop += 120;
        await frame();
        const now = performance.now();
        gaps.push(now - last);
        last = now;
      }
      // A jump to the middle, as a drag of the scroll bar does.
      const jumpStart = performance.now();
      list.scrollTop = list.scrollHeight / 2;
      await frame();
      await frame();
      const jump = performance.now() - jumpStart;
      // Search: type a filter and wait until the count line changes.
      const input = document.querySelector('input[placeholder="搜索规则..."]');
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      const searchStart = performance.now();
      setter.call(input, 'example-5.com');
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await frame();
      await frame();
      const search = performance.now() - searchStart;
      gaps.sort((a, b) => a - b);
      const pick = (q) => gaps[Math.min(gaps.length - 1, Math.floor(q * gaps.length))];
      return { render: firstRows - mount, afterAnswer: firstRows - answered, rowsInPage, frames: gaps.length, median: pick(0.5), p95: pick(0.95), max: gaps.at(-1), jump, search };
    });
    results.push(r);
    await context.close();
  }
} finally {
  await browser.close();
  server.close();
  rmSync(out, { recursive: true, force: true });
}

const med = (key) => {
  const xs = results.map((r) => r[key]).sort((a, b) => a - b);
  return xs[Math.floor(xs.length / 2)];
};
console.log(`rules panel, ${ruleCount.toLocaleString('en')} rules, headless Chromium, median of ${runs} runs (load average ${loadavg()[0].toFixed(1)})`);
console.log(`mount to first rows        ${med('render').toFixed(1)} ms`);
console.log(`rules answer to first rows ${med('afterAnswer').toFixed(1)} ms (merge, filter, first virtual rows)`);
console.log(`rows in the page           ${med('rowsInPage')}`);
console.log(`scroll frames              ${med('frames')} (120 px each, top to bottom)`);
console.log(`frame time median          ${med('median').toFixed(2)} ms`);
console.log(`frame time p95             ${med('p95').toFixed(2)} ms`);
console.log(`frame time max             ${med('max').toFixed(2)} ms`);
console.log(`jump to the middle         ${med('jump').toFixed(1)} ms (two frames)`);
console.log(`search redraw              ${med('search').toFixed(1)} ms (two frames)`);
