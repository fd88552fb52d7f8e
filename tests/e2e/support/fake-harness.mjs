#!/usr/bin/env node
// A stand-in for tavrel-harness for working on the page without a native build: same command
// line, same first stdout line, same loopback protocol (static page files, POST /invoke with a
// bearer token, Server-Sent Events on /events). It knows only a few commands. The end-to-end
// suite uses it only when E2E_FAKE_HARNESS=1.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { timingSafeEqual } from 'node:crypto';

const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const port = Number(opt('--port', '0'));
const token = opt('--token', '');
const webRoot = path.resolve(opt('--web-root', '.'));
if (!token) {
  console.error('fake-harness: --token is required');
  process.exit(2);
}

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.png': 'image/png',
};
const COMMANDS = {
  get_version: () => '0.1.6',
  get_platform_info: () => ({
    platform: 'desktop',
    os: 'linux',
    arch: 'x86_64',
    version: 'Linux',
    isMobile: false,
    isTv: false,
    isDesktop: true,
  }),
  'plugin:window|close': () => null,
  'plugin:window|minimize': () => null,
  'plugin:window|start_dragging': () => null,
  open_external_url: () => null,
};
const streams = new Set();

function tokenOk(given) {
  const a = Buffer.from(given || '');
  const b = Buffer.from(token);
  return a.length === b.length && timingSafeEqual(a, b);
}

async function serveFile(res, urlPath) {
  let rel = decodeURIComponent(urlPath).replace(/\/+$/, '');
  if (rel === '') rel = '/index.html';
  const candidates = [rel, `${rel}.html`, '/index.html'];
  for (const c of candidates) {
    const full = path.join(webRoot, path.normalize(c));
    if (!full.startsWith(webRoot + path.sep)) continue;
    try {
      if (!(await stat(full)).isFile()) continue;
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(full)] ?? 'application/octet-stream' });
      res.end(await readFile(full));
      return;
    } catch {
      /* next candidate */
    }
  }
  res.writeHead(404).end();
}

const server = createServer(async (req, res) => {
  const url = new URL(req.url ?? '/', 'http://127.0.0.1');
  if (url.pathname === '/invoke' && req.method === 'POST') {
    const auth = req.headers.authorization ?? '';
    if (!auth.startsWith('Bearer ') || !tokenOk(auth.slice(7))) return res.writeHead(401).end('unauthorized');
    let body = '';
    for await (const chunk of req) body += chunk;
    let call;
    try {
      call = JSON.parse(body);
    } catch {
      return res.writeHead(400).end('bad json');
    }
    const handler = COMMANDS[call.cmd];
    const reply = handler ? { ok: handler(call.args ?? {}) } : { err: `command ${call.cmd} not found` };
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(reply));
    return;
  }
  if (url.pathname === '/events' && req.method === 'GET') {
    if (!tokenOk(url.searchParams.get('token'))) return res.writeHead(401).end('unauthorized');
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
    res.write(': connected\n\n');
    streams.add(res);
    req.on('close', () => streams.delete(res));
    return;
  }
  if (req.method !== 'GET' && req.method !== 'HEAD') return res.writeHead(405).end();
  await serveFile(res, url.pathname);
});

server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`listening on http://127.0.0.1:${server.address().port}\n`);
});
const stop = () => server.close(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
