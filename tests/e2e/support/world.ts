import { spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import type { Page } from '@playwright/test';

// A world is what a screen test signs in to: a fresh stand-in V2Board panel, and a fresh harness
// (the real native half behind the loopback page bridge) whose remote configuration points at
// that panel and whose proxy core is the stand-in core. Nothing is shared between worlds: each
// has its own data and configuration folders, so a test starts signed out with no subscription.

export const DEMO = { email: 'demo@tavrel.test', password: 'demo-password' } as const;

const START_TIMEOUT_MS = 30_000;
const THEME_STORAGE_KEY = 'brimvale-theme-index';
const LANGUAGE_STORAGE_KEY = 'brimvale-language';

export interface WorldOptions {
  /** Extra stand-in panel arguments, e.g. ['--delay-ms', '100']. */
  panelArgs?: string[];
  /** Extra harness arguments. */
  harnessArgs?: string[];
  /** Remote-configuration links in place of the stand-in's own (e.g. a dead address). */
  links?: string;
  /** The remote-configuration document the links name (see the panel's /oss/ names). */
  ossName?: string;
  /** Files put in Tavrel's configuration folder before the harness starts, by name. */
  configFiles?: Record<string, string>;
}

export interface OpenOptions {
  theme?: number;
  /** A language code of the page, e.g. 'en' or 'zh-CN'. */
  language?: string;
  /** Extra query, e.g. 'platform=android'. */
  query?: string;
  viewport?: { width: number; height: number };
}

export interface World {
  /** The harness's base address. */
  url: string;
  token: string;
  /** The stand-in panel's base address. */
  panelUrl: string;
  /** The harness's folders (XDG_DATA_HOME, XDG_CONFIG_HOME). */
  dataHome: string;
  configHome: string;
  /** Tavrel's own data folder (subscription, runtime configuration, core files). */
  appDataDir: string;
  open(page: Page, opts?: OpenOptions): Promise<void>;
  /** Calls a native command through the same bridge the page uses; rejects with the rejection. */
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** A stand-in panel knob under /__standin/: POST with a body, GET without, or the given method. */
  knob<T = unknown>(route: string, body?: unknown, method?: string): Promise<T>;
  /** Everything the harness wrote to stderr so far (its log), for failure messages. */
  log(): string;
  stop(): Promise<void>;
}

function buildDir(): string {
  const dir = process.env.TAVREL_BUILD_DIR;
  if (!dir) throw new Error('TAVREL_BUILD_DIR is not set');
  return path.resolve(dir);
}

/** Starts a program that prints "listening on http://127.0.0.1:PORT" first, and answers the address. */
function startListening(
  cmd: string,
  args: string[],
  env: NodeJS.ProcessEnv,
): Promise<{ child: ChildProcess; url: string; stderr: () => string }> {
  if (!existsSync(cmd)) throw new Error(`${cmd} does not exist: build it first`);
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
  let stderr = '';
  child.stderr!.on('data', (d) => {
    stderr += String(d);
    if (stderr.length > 200_000) stderr = stderr.slice(-100_000);
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(cmd)} did not report its address within ${START_TIMEOUT_MS} ms\n${stderr}`));
    }, START_TIMEOUT_MS);
    const lines = createInterface({ input: child.stdout! });
    lines.on('line', (line) => {
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)\s*$/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      lines.removeAllListeners('line');
      child.stdout!.resume();
      resolve({ child, url: m[1], stderr: () => stderr });
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${path.basename(cmd)} exited early (${code ?? signal})\n${stderr}`));
    });
  });
}

function stopChild(child: ChildProcess): Promise<void> {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const force = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(force);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

export async function startWorld(opts: WorldOptions = {}): Promise<World> {
  const build = buildDir();
  const scratch = mkdtempSync(path.join(tmpdir(), 'tavrel-world-'));
  const dataHome = path.join(scratch, 'data');
  const configHome = path.join(scratch, 'config');
  const token = randomBytes(24).toString('hex');
  const started: ChildProcess[] = [];
  try {
    if (opts.configFiles) {
      const appConfigDir = path.join(configHome, 'com.core.Tavrel');
      mkdirSync(appConfigDir, { recursive: true });
      for (const [name, text] of Object.entries(opts.configFiles)) writeFileSync(path.join(appConfigDir, name), text);
    }
    const panel = await startListening(
      path.join(build, 'standin-panel', 'tavrel-standin-panel'),
      ['--port', '0', '--quiet', ...(opts.panelArgs ?? [])],
      process.env,
    );
    started.push(panel.child);
    const links = opts.links ?? `${panel.url}/oss/${opts.ossName ?? 'config'}`;
    // The page under test: the one built into the harness, or a page built elsewhere (E2E_WEB_ROOT).
    const webRoot = process.env.E2E_WEB_ROOT ? ['--web-root', path.resolve(process.env.E2E_WEB_ROOT)] : [];
    const harness = await startListening(
      path.join(build, 'tavrel-harness'),
      [
        '--port',
        '0',
        '--token',
        token,
        '--links',
        links,
        '--core-dir',
        path.join(build, 'standin-core'),
        ...webRoot,
        ...(opts.harnessArgs ?? []),
      ],
      { ...process.env, XDG_DATA_HOME: dataHome, XDG_CONFIG_HOME: configHome },
    );
    started.push(harness.child);

    const world: World = {
      url: harness.url,
      token,
      panelUrl: panel.url,
      dataHome,
      configHome,
      appDataDir: path.join(dataHome, 'com.core.Tavrel'),
      async open(page, o = {}) {
        if (o.viewport) await page.setViewportSize(o.viewport);
        if (o.theme !== undefined || o.language !== undefined) {
          // Storage belongs to the origin: visit once, store, then load for real.
          await page.goto(`${harness.url}/?token=${token}`);
          await page.evaluate(
            ([themeKey, theme, languageKey, language]) => {
              if (theme !== null) localStorage.setItem(themeKey as string, String(theme));
              if (language !== null) localStorage.setItem(languageKey as string, String(language));
            },
            [THEME_STORAGE_KEY, o.theme ?? null, LANGUAGE_STORAGE_KEY, o.language ?? null] as const,
          );
        }
        await page.goto(`${harness.url}/?token=${token}${o.query ? `&${o.query}` : ''}`);
      },
      async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
        const response = await fetch(`${harness.url}/invoke`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
          body: JSON.stringify({ cmd, args }),
        });
        const body = (await response.json()) as { ok?: unknown; err?: unknown };
        if (body && 'ok' in body) return body.ok as T;
        throw body?.err ?? new Error(`HTTP ${response.status} from ${cmd}`);
      },
      async knob<T>(route: string, body?: unknown, method?: string): Promise<T> {
        const verb = method ?? (body === undefined ? 'GET' : 'POST');
        const response = await fetch(`${panel.url}/__standin/${route.replace(/^\//, '')}`, {
          method: verb,
          headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
        const text = await response.text();
        if (!response.ok) throw new Error(`knob ${verb} ${route}: HTTP ${response.status} ${text}`);
        return (text ? JSON.parse(text) : undefined) as T;
      },
      log: () => harness.stderr(),
      async stop() {
        // Best effort: a running core is stopped by the native half on exit.
        await Promise.all(started.reverse().map(stopChild));
        rmSync(scratch, { recursive: true, force: true });
      },
    };
    return world;
  } catch (err) {
    for (const c of started) c.kill('SIGKILL');
    rmSync(scratch, { recursive: true, force: true });
    throw err;
  }
}

/** Signs the demo account in through the native command (not the screen). */
export async function signIn(world: World, account: { email: string; password: string } = DEMO): Promise<unknown> {
  return world.invoke('login', { email: account.email, password: account.password });
}

/** Downloads and stores the signed-in account's subscription through the native command, as the app does after sign-in. */
export async function storeSubscription(world: World): Promise<void> {
  await world.invoke('fetch_and_save_subscription');
}
