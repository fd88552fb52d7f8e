import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { tavrelAssets } from './tools/tavrelAssets.ts';

const webRoot = path.dirname(fileURLToPath(import.meta.url));

// `vite build` writes the page the executable embeds into dist/. `vite build --mode gallery`
// adds the control gallery (opened with ?gallery) for the end-to-end screenshots.
export default defineConfig(({ mode }) => ({
  root: webRoot,
  publicDir: false,
  plugins: [react(), tailwindcss(), tavrelAssets(webRoot)],
  define: {
    __TAVREL_GALLERY__: JSON.stringify(mode === 'gallery'),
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
        // Screens keep their own names; code that both screens share goes to "shared-<hash>.js".
        chunkFileNames: (chunk) => (chunk.isDynamicEntry ? 'assets/[name]-[hash].js' : 'assets/shared-[hash].js'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{ts,tsx}'],
    globals: false,
    setupFiles: ['test/setup.ts'],
    restoreMocks: true,
  },
}));
