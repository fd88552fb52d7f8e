import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { tavrelAssets } from './tools/tavrelAssets.ts';
import { TEXTS_MODULE_PREFIX, tavrelTexts } from './tools/tavrelTexts.ts';

const webRoot = path.dirname(fileURLToPath(import.meta.url));

// The version the page shows is the native project's, read from its one place.
function projectVersion(): string {
  const cmake = readFileSync(path.join(webRoot, '..', 'CMakeLists.txt'), 'utf8');
  const found = /project\(\s*\w+\s+VERSION\s+([0-9.]+)/.exec(cmake);
  if (!found) throw new Error('CMakeLists.txt names no project version');
  return found[1];
}

// `vite build` writes the page the executable embeds into dist/. `vite build --mode gallery`
// adds the control gallery (opened with ?gallery) for the end-to-end screenshots.
export default defineConfig(({ mode }) => ({
  root: webRoot,
  publicDir: false,
  plugins: [react(), tailwindcss(), tavrelAssets(webRoot), tavrelTexts()],
  define: {
    __TAVREL_GALLERY__: JSON.stringify(mode === 'gallery'),
    __TAVREL_VERSION__: JSON.stringify(projectVersion()),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1500,
    reportCompressedSize: false,
    rolldownOptions: {
      // Licence headers of the bundled libraries (and the page's own notice) stay in the scripts.
      output: {
        comments: { legal: true, annotation: false, jsdoc: false },
        // Screens keep their own names; code that both screens share goes to "shared-<hash>.js", each
        // language's texts to "lang-<code>-<hash>.js" and the animation library, fetched when a
        // toast or panel first moves, to "motion-<hash>.js".
        chunkFileNames: (chunk) => {
          const id = chunk.facadeModuleId ?? '';
          if (id.startsWith(`\0${TEXTS_MODULE_PREFIX}`))
            return `assets/lang-${id.slice(TEXTS_MODULE_PREFIX.length + 1)}-[hash].js`;
          if (chunk.name === 'motion') return 'assets/motion-[hash].js';
          return chunk.isDynamicEntry ? 'assets/[name]-[hash].js' : 'assets/shared-[hash].js';
        },
        codeSplitting: {
          includeDependenciesRecursively: false,
          groups: [
            { name: 'motion', test: /node_modules[\\/](framer-motion|motion-dom|motion-utils)[\\/]/ },
            { name: 'qrcode', test: /node_modules[\\/](qrcode|dijkstrajs|pngjs)[\\/]/ },
          ],
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{ts,tsx}'],
    globals: false,
    setupFiles: ['test/setup.ts'],
    restoreMocks: true,
    // Render-heavy screen tests take seconds on a loaded two-core runner; a hang still fails.
    testTimeout: 30_000,
  },
}));
