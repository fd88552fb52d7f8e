// What the page benchmarks share: the page's own packages (playwright-core, vite) found from web/,
// headless Chromium started the one way, a bench page built with the page's build set-up, a
// loopback server for a built folder, and the command-line number options.
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const benchDir = path.dirname(fileURLToPath(import.meta.url));
export const webRoot = path.resolve(benchDir, '../web');
export const requireFromWeb = createRequire(path.join(webRoot, 'package.json'));
export const { chromium } = requireFromWeb('playwright-core');

const baseFlags = ['--headless', '--no-sandbox', '--disable-gpu'];
/** Flags that keep Chromium's own background traffic out of a timing. */
export const quietFlags = ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'];

/** Debian's Chromium (or CHROMIUM_PATH), headless, with `flags` added to the common ones. */
export function launchChromium(flags = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: [...baseFlags, ...flags],
  });
}

/** The number after `name` on the command line when it is a positive number, else `fallback`. */
export function numberOption(name, fallback) {
  const args = process.argv.slice(2);
  const at = args.indexOf(name);
  return at >= 0 && Number(args[at + 1]) > 0 ? Number(args[at + 1]) : fallback;
}

/** Builds the bench page in `pageRoot` with the page's own build set-up (flag, world-shape and
 * text plug-ins) into a fresh temp folder named after `name`; answers that folder. */
export async function buildBenchPage(pageRoot, name) {
  const vite = await import(requireFromWeb.resolve('vite'));
  const out = mkdtempSync(path.join(tmpdir(), `tavrel-bench-${name}-`));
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
  return out;
}

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

/** Serves the folder `root` on a loopback port the system picks; `/` is index.html. A missing
 * file is a 404, or index.html with `fallbackToIndex` (a single-page app's routes). Answers the
 * server and its base address. */
export async function serveFolder(root, { fallbackToIndex = false } = {}) {
  const server = createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (p === '/') p = '/index.html';
    let file = path.join(root, path.normalize(p));
    const found = file.startsWith(root) && existsSync(file) && !statSync(file).isDirectory();
    if (!found) {
      if (!fallbackToIndex) return res.writeHead(404).end();
      file = path.join(root, 'index.html');
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}
