import type { Browser, Page } from '@playwright/test';

export const pageUrl = () => required('TAVREL_E2E_URL');
export const galleryUrl = () => required('TAVREL_E2E_GALLERY_URL');
export const token = () => required('TAVREL_E2E_TOKEN');

function required(name: string): string {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: the global setup did not run`);
  return v;
}

/** Opens the page with the harness token, optionally with a theme already stored. */
export async function openPage(page: Page, base: string, opts: { theme?: number; query?: string } = {}): Promise<void> {
  if (opts.theme !== undefined) {
    // Storage belongs to the origin: visit once, store, then load for real.
    await page.goto(`${base}/?token=${token()}`);
    await page.evaluate((t) => localStorage.setItem('brimvale-theme-index', String(t)), opts.theme);
  }
  const extra = opts.query ? `&${opts.query}` : '';
  await page.goto(`${base}/?token=${token()}${extra}`);
}

export interface PixelStats {
  mean: number;
  variance: number;
  distinctColours: number;
  /** [r, g, b] of a pixel near the bottom-left corner, inside the window frame. */
  corner: [number, number, number];
  /** [r, g, b] of the very first pixel: the window's edge, outside the rounded body. */
  origin: [number, number, number];
}

/**
 * Measures a PNG screenshot in a throw-away page (no content security policy there): a blank
 * or flat picture has almost no variance and very few colours.
 */
export async function pixelStats(browser: Browser, png: Buffer): Promise<PixelStats> {
  const scratch = await browser.newPage();
  try {
    return await scratch.evaluate(async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.width;
      canvas.height = img.height;
      const ctx = canvas.getContext('2d')!;
      ctx.drawImage(img, 0, 0);
      const { data } = ctx.getImageData(0, 0, img.width, img.height);
      let sum = 0;
      let sumSq = 0;
      const colours = new Set<number>();
      const n = data.length / 4;
      for (let i = 0; i < data.length; i += 4) {
        const lum = 0.2126 * data[i] + 0.7152 * data[i + 1] + 0.0722 * data[i + 2];
        sum += lum;
        sumSq += lum * lum;
        if (colours.size < 5000) colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
      }
      const mean = sum / n;
      const off = (4 * (img.height - 20) * img.width + 4 * 20) | 0;
      return {
        mean,
        variance: sumSq / n - mean * mean,
        distinctColours: colours.size,
        corner: [data[off], data[off + 1], data[off + 2]] as [number, number, number],
        origin: [data[0], data[1], data[2]] as [number, number, number],
      };
    }, png.toString('base64'));
  } finally {
    await scratch.close();
  }
}

/** hsl(h s% l%) to [r, g, b] (0-255), for comparing a theme's background with a screenshot. */
export function hslToRgb(hsl: string): [number, number, number] {
  const [h, s, l] = hsl.split(' ').map((p) => parseFloat(p));
  const S = s / 100;
  const L = l / 100;
  const a = S * Math.min(L, 1 - L);
  const f = (n: number) => {
    const k = (n + h / 30) % 12;
    return Math.round(255 * (L - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
  };
  return [f(0), f(8), f(4)];
}

/**
 * Waits until the page has stopped moving: views cross-fade, and a screenshot taken mid-fade is
 * a flat picture. Endless animations (a pulsing icon) are not waited for.
 */
export async function settle(page: Page): Promise<void> {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
  );
}
