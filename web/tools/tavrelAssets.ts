import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import type { Plugin, ResolvedConfig } from 'vite';
import { FLAG_CODE_LIST } from '../src/shared/flagCodes.ts';
import { buildPrepaintScript } from '../src/boot/themes/prepaint.ts';
import { buildImmediateScript } from '../src/boot/immediate.ts';

// Adds the page's non-code files to the build and secures the entry document:
//  - the 70 round flags from circle-flags as /flags/<code>.svg,
//  - the world shapes from world-atlas as /geo/countries-110m.json,
//  - the application icon as /app-icon.png,
//  - the head script as /assets/head-<hash>.js (the pre-paint theme and the page's setImmediate),
//    referenced from the head before the boot module,
//  - a content security policy that allows no inline or remote script.
// A missing source file fails the build: the page must never ship without one of them.

export interface StaticFile {
  /** Path in the built file set, without a leading "/". */
  fileName: string;
  /** Absolute source path. */
  source: string;
}

export function staticFiles(webRoot: string): StaticFile[] {
  const modules = path.join(webRoot, 'node_modules');
  return [
    ...FLAG_CODE_LIST.map((code) => ({
      fileName: `flags/${code}.svg`,
      source: path.join(modules, 'circle-flags', 'flags', `${code}.svg`),
    })),
    { fileName: 'geo/countries-110m.json', source: path.join(modules, 'world-atlas', 'countries-110m.json') },
    { fileName: 'app-icon.png', source: path.join(webRoot, 'static', 'app-icon.png') },
  ];
}

const CONTENT_TYPES: Record<string, string> = {
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.png': 'image/png',
  '.js': 'text/javascript',
};

function sha256Base64(text: string): string {
  return createHash('sha256').update(text, 'utf8').digest('base64');
}

export function contentSecurityPolicy(styleHashes: string[]): string {
  const styles = ["'self'", ...styleHashes.map((h) => `'sha256-${h}'`)].join(' ');
  return [
    "default-src 'self'",
    "script-src 'self'",
    `style-src ${styles}`,
    "img-src 'self' data: https:",
    "font-src 'self' data:",
    "connect-src 'self'",
    "media-src 'none'",
    "object-src 'none'",
    // Only the page's own documents: the support chat is framed by one of them (/support-chat),
    // whose own policy names the configured chat's origin.
    "frame-src 'self'",
    "worker-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
}

export function tavrelAssets(webRoot: string): Plugin {
  const prepaint = buildPrepaintScript() + buildImmediateScript();
  const prepaintName = `assets/head-${createHash('sha256').update(prepaint).digest('hex').slice(0, 8)}.js`;
  const files = staticFiles(webRoot);
  let config: ResolvedConfig;

  return {
    name: 'tavrel-assets',
    configResolved(resolved) {
      config = resolved;
    },

    configureServer(server) {
      const byUrl = new Map(files.map((f) => [`/${f.fileName}`, f.source]));
      server.middlewares.use((req, res, next) => {
        const url = (req.url || '').split('?')[0];
        if (url === `/${prepaintName}`) {
          res.setHeader('Content-Type', 'text/javascript');
          res.end(prepaint);
          return;
        }
        const source = byUrl.get(url);
        if (!source || !existsSync(source)) return next();
        res.setHeader('Content-Type', CONTENT_TYPES[path.extname(source)] ?? 'application/octet-stream');
        res.end(readFileSync(source));
      });
    },

    transformIndexHtml: {
      order: 'post',
      handler(html) {
        // The classic script must run in the head, before the body exists and before the module
        // boot script (which is deferred), so it goes first.
        const withPrepaint = html.replace(
          /<script type="module"/,
          `<script src="/${prepaintName}"></script>\n    <script type="module"`,
        );
        if (config.command !== 'build') return withPrepaint;
        const hashes = [...withPrepaint.matchAll(/<style>([\s\S]*?)<\/style>/g)].map((m) => sha256Base64(m[1]));
        const meta = `<meta http-equiv="Content-Security-Policy" content="${contentSecurityPolicy(hashes)}" />`;
        return withPrepaint.replace(/(<meta charset="UTF-8" \/>)/i, `$1\n    ${meta}`);
      },
    },

    generateBundle() {
      this.emitFile({ type: 'asset', fileName: prepaintName, source: prepaint });
      const missing = files.filter((f) => !existsSync(f.source));
      if (missing.length > 0) {
        this.error(
          `missing page files (run npm ci in web/): ${missing.map((f) => `${f.fileName} <- ${f.source}`).join(', ')}`,
        );
      }
      for (const f of files) {
        this.emitFile({ type: 'asset', fileName: f.fileName, source: readFileSync(f.source) });
      }
    },
  };
}
