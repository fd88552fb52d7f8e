#!/usr/bin/env node
// Prints how long the page takes from navigation to a usable sign-in form (the e-mail field on the
// page, enabled and focused), against the real native half: the test harness, with the stand-in
// panel as its remote configuration and panel. Each load is cold (fresh browser context); the
// first load also waits for the remote configuration, later ones find it cached by the native
// half. Figures only; nothing is asserted.
//
//   TAVREL_BUILD_DIR=build node bench/web_signin.mjs [--runs N] [--web-root DIR]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { benchDir, launchChromium, quietFlags } from './web_common.mjs';

const args = process.argv.slice(2);
const opt = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const runs = Number(opt('--runs')) > 0 ? Number(opt('--runs')) : 7;
const buildDir = path.resolve(process.env.TAVREL_BUILD_DIR || path.resolve(benchDir, '../build'));
const pageRoot = opt('--web-root');

const harnessBin = path.join(buildDir, 'tavrel-harness');
const panelBin = path.join(buildDir, 'standin-panel', 'tavrel-standin-panel');
for (const bin of [harnessBin, panelBin]) {
  if (!existsSync(bin)) {
    console.error(`${bin} is missing: build the tree first (scripts/build)`);
    process.exit(1);
  }
}

/** Starts a program and answers the address its first "listening on" line names. */
function start(cmd, argv, env) {
  const child = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, ...env } });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cmd} did not start`)), 30_000);
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
      if (!m) return reject(new Error(`${cmd}: ${line}`));
      child.stdout.resume();
      resolve({ child, url: m[1] });
    });
    child.once('exit', (code) => reject(new Error(`${cmd} exited (${code})`)));
  });
}

const scratch = mkdtempSync(path.join(tmpdir(), 'tavrel-bench-signin-'));
const token = randomBytes(16).toString('hex');
const children = [];
const times = [];
const mounted = [];
let browser;
try {
  const panel = await start(panelBin, ['--port', '0', '--quiet']);
  children.push(panel.child);
  const harness = await start(
    harnessBin,
    ['--port', '0', '--token', token, '--links', `${panel.url}/oss/config`, ...(pageRoot ? ['--web-root', path.resolve(pageRoot)] : [])],
    { XDG_DATA_HOME: path.join(scratch, 'data'), XDG_CONFIG_HOME: path.join(scratch, 'config') },
  );
  children.push(harness.child);

  browser = await launchChromium(quietFlags);
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
    const page = await context.newPage();
    // The moment the field is there, enabled and focused, noted by the page itself.
    await page.addInitScript(() => {
      const check = () => {
        const el = document.getElementById('login-email');
        if (el && !el.disabled && document.activeElement === el && !window.__signinUsableAt) {
          window.__signinUsableAt = performance.now();
        }
      };
      new MutationObserver(check).observe(document, { childList: true, subtree: true, attributes: true });
      document.addEventListener('focusin', check, true);
    });
    await page.goto(`${harness.url}/?token=${token}`);
    await page.waitForFunction(() => typeof window.__signinUsableAt === 'number', null, { timeout: 30_000 });
    times.push(await page.evaluate(() => window.__signinUsableAt));
    // The screen's own mark: when the root was on the page (before the session checks answered).
    mounted.push(await page.evaluate(() => performance.getEntriesByName('tavrel:screen-mounted')[0]?.startTime ?? NaN));
    await context.close();
  }
} finally {
  await browser?.close();
  for (const c of children) c.kill('SIGTERM');
  rmSync(scratch, { recursive: true, force: true });
}

const sorted = [...times].sort((a, b) => a - b);
console.log(`sign-in form usable after navigation, headless Chromium against the harness, ${runs} cold loads`);
console.log(`first load (remote configuration fetched)   ${times[0].toFixed(1)} ms`);
console.log(`median                                      ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms`);
console.log(`fastest / slowest                           ${sorted[0].toFixed(1)} / ${sorted.at(-1).toFixed(1)} ms`);
const m = mounted.filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
if (m.length) console.log(`screen root mounted (median)                ${m[Math.floor(m.length / 2)].toFixed(1)} ms`);
