import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

const WEB_ROOT = path.resolve(__dirname, '../../../web');
const DIST = path.join(WEB_ROOT, 'dist');
const FAKE_HARNESS = path.join(__dirname, 'fake-harness.mjs');
const START_TIMEOUT_MS = 30_000;

function viteBuild(args: string[]): void {
  const r = spawnSync('npx', ['vite', 'build', ...args], { cwd: WEB_ROOT, stdio: 'inherit' });
  if (r.status !== 0) throw new Error(`vite build ${args.join(' ')} failed (${r.status})`);
}

const fakeHarness = () => process.env.E2E_FAKE_HARNESS === '1';

function buildDir(): string {
  const dir = process.env.TAVREL_BUILD_DIR;
  if (!dir) throw new Error('TAVREL_BUILD_DIR is not set (or set E2E_FAKE_HARNESS=1 to use the stand-in)');
  return path.resolve(dir);
}

function harnessCommand(): { cmd: string; prefix: string[] } {
  if (fakeHarness()) return { cmd: process.execPath, prefix: [FAKE_HARNESS] };
  const bin = path.join(buildDir(), 'tavrel-harness');
  if (!existsSync(bin)) throw new Error(`${bin} does not exist: build the tavrel-harness target first`);
  return { cmd: bin, prefix: [] };
}

/**
 * The page under test is the one built into the harness, so a change in web/ must reach it:
 * building the target rebuilds web/dist and the embedded table when their inputs changed (and
 * does nothing otherwise).
 */
function buildHarness(): void {
  const r = spawnSync('cmake', ['--build', buildDir(), '--target', 'tavrel-harness'], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  if (r.status !== 0) throw new Error(`building tavrel-harness failed (${r.status})`);
}

/**
 * Starts one harness and answers its base address once it reports where it listens. Without a web
 * root it serves the page built into it.
 */
function startHarness(
  webRoot: string | null,
  token: string,
  dataDir: string,
): Promise<{ child: ChildProcess; url: string }> {
  const { cmd, prefix } = harnessCommand();
  const root = webRoot ? ['--web-root', webRoot] : [];
  const child = spawn(cmd, [...prefix, '--port', '0', '--token', token, ...root], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, XDG_DATA_HOME: path.join(dataDir, 'data'), XDG_CONFIG_HOME: path.join(dataDir, 'config') },
  });
  let stderr = '';
  child.stderr!.on('data', (d) => {
    stderr += String(d);
    if (stderr.length > 20_000) stderr = stderr.slice(-20_000);
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`harness did not report its address within ${START_TIMEOUT_MS} ms\n${stderr}`));
    }, START_TIMEOUT_MS);
    const lines = createInterface({ input: child.stdout! });
    lines.once('line', (line) => {
      clearTimeout(timer);
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)\s*$/.exec(line);
      if (!m) {
        child.kill('SIGKILL');
        reject(new Error(`unexpected first harness line: ${JSON.stringify(line)}\n${stderr}`));
        return;
      }
      // Keep draining its output so a chatty harness never blocks on a full pipe.
      child.stdout!.resume();
      resolve({ child, url: m[1] });
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`harness exited early (${code ?? signal})\n${stderr}`));
    });
  });
}

export default async function globalSetup(): Promise<() => Promise<void>> {
  // The page under test is always built from the current sources; E2E_SKIP_BUILD=1 takes the
  // harness (or, with the stand-in harness, web/dist) as it is.
  if (process.env.E2E_SKIP_BUILD !== '1') {
    if (fakeHarness()) viteBuild(['--logLevel', 'warn']);
    else buildHarness();
  }
  if (!existsSync(path.join(DIST, 'index.html'))) throw new Error(`${DIST} holds no built page`);
  const scratch = mkdtempSync(path.join(tmpdir(), 'tavrel-e2e-'));
  const galleryDir = path.join(scratch, 'gallery-dist');
  viteBuild(['--mode', 'gallery', '--outDir', galleryDir, '--emptyOutDir', '--logLevel', 'warn']);

  const token = randomBytes(24).toString('hex');
  const started: ChildProcess[] = [];
  try {
    // The real harness serves its embedded page; the stand-in has none and serves web/dist.
    const page = await startHarness(fakeHarness() ? DIST : null, token, path.join(scratch, 'page'));
    started.push(page.child);
    const gallery = await startHarness(galleryDir, token, path.join(scratch, 'gallery'));
    started.push(gallery.child);
    process.env.TAVREL_E2E_URL = page.url;
    process.env.TAVREL_E2E_GALLERY_URL = gallery.url;
    process.env.TAVREL_E2E_TOKEN = token;
    process.env.TAVREL_E2E_DIST = DIST;
  } catch (err) {
    for (const c of started) c.kill('SIGKILL');
    throw err;
  }

  return async () => {
    await Promise.all(
      started.map(
        (c) =>
          new Promise<void>((resolve) => {
            if (c.exitCode !== null || c.signalCode !== null) return resolve();
            const force = setTimeout(() => c.kill('SIGKILL'), 5000);
            c.once('exit', () => {
              clearTimeout(force);
              resolve();
            });
            c.kill('SIGTERM');
          }),
      ),
    );
    rmSync(scratch, { recursive: true, force: true });
  };
}
