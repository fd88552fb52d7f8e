import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import {
  DEFAULT_THEME,
  DEFAULT_THEME_INDEX,
  THEMES,
  THEME_CACHE_KEY,
  THEME_COUNT,
  THEME_STORAGE_KEY,
  THEME_VARIABLES,
  applyThemeColors,
  loadThemeTable,
  parseStoredThemeIndex,
  type ThemeColors,
} from '../src/boot/themes/themes';
import { buildPrepaintScript } from '../src/boot/themes/prepaint';
import { ThemeProvider, useThemeContext } from '../src/boot/themes/ThemeProvider';

const HSL = /^\d{1,3} \d{1,3}% \d{1,3}%$/;
const HEX = /^#[0-9a-f]{6}$/;

describe('stored theme index', () => {
  const cases: Array<[string | null, number]> = [
    [null, 14],
    ['', 14],
    ['0', 0],
    ['14', 14],
    ['19', 19],
    ['20', 14],
    ['-1', 14],
    ['abc', 14],
    ['3abc', 3],
    [' 7', 7],
    ['1.9', 1],
    ['999999999999999999999', 14],
  ];
  it.each(cases)('%j gives theme %i', (stored, expected) => {
    expect(parseStoredThemeIndex(stored)).toBe(expected);
  });

  it.each(cases)('the pre-paint script reads %j the same way', (stored, expected) => {
    if (stored === null) localStorage.removeItem(THEME_STORAGE_KEY);
    else localStorage.setItem(THEME_STORAGE_KEY, stored);
    document.documentElement.removeAttribute('style');
    new Function(buildPrepaintScript())();
    const style = document.documentElement.style;
    for (const [key, prop] of THEME_VARIABLES) {
      expect(style.getPropertyValue(prop)).toBe(THEMES[expected].colors[key]);
    }
  });
});

describe('pre-paint script and the cached theme', () => {
  const paint = () => {
    document.documentElement.removeAttribute('style');
    new Function(buildPrepaintScript())();
    return document.documentElement.style;
  };
  const cacheOf = (index: number, background: string) =>
    JSON.stringify({ index, theme: { ...THEMES[index], colors: { ...THEMES[index].colors, background } } });

  it.each([
    ['a copy for the stored index wins over the table', '19', cacheOf(19, '1 2% 3%'), '1 2% 3%'],
    ['a copy for another index is ignored', '3', cacheOf(19, '1 2% 3%'), THEMES[3].colors.background],
    [
      'a copy that misses a colour is ignored',
      '19',
      JSON.stringify({ index: 19, theme: { colors: { background: 'x' } } }),
      THEMES[19].colors.background,
    ],
    ['a copy that is no JSON is ignored', '19', '{', THEMES[19].colors.background],
    ['no index and no copy give the default', null, null, THEMES[DEFAULT_THEME_INDEX].colors.background],
  ])('%s', (_name, stored, cache, background) => {
    localStorage.clear();
    if (stored !== null) localStorage.setItem(THEME_STORAGE_KEY, stored);
    if (cache !== null) localStorage.setItem(THEME_CACHE_KEY, cache);
    expect(paint().getPropertyValue('--background')).toBe(background);
  });
});

describe('theme table', () => {
  it('has twenty themes with unique ids: 0-9 and 19 dark, 10-18 light', () => {
    expect(THEMES).toHaveLength(20);
    expect(THEME_COUNT).toBe(THEMES.length);
    expect(THEMES[DEFAULT_THEME_INDEX]).toEqual(DEFAULT_THEME);
    expect(new Set(THEMES.map((t) => t.id)).size).toBe(20);
    expect(THEMES.map((t, i) => (t.type === 'dark' ? i : -1)).filter((i) => i >= 0)).toEqual([
      0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 19,
    ]);
    expect(THEMES[DEFAULT_THEME_INDEX].id).toBe('sakura-pink');
  });

  it('gives every theme all 22 colours in a usable form and the tied colours', () => {
    expect(THEME_VARIABLES).toHaveLength(22);
    for (const theme of THEMES) {
      const c = theme.colors;
      for (const [key] of THEME_VARIABLES) {
        const value = c[key];
        const pattern = key.startsWith('gradient') ? HEX : HSL;
        expect(value, `${theme.id}.${key}`).toMatch(pattern);
      }
      expect(c.cardForeground).toBe(c.foreground);
      expect(c.popoverForeground).toBe(c.foreground);
      expect(c.secondaryForeground).toBe(c.foreground);
      expect(c.muted).toBe(c.secondary);
      expect(c.input).toBe(c.border);
      expect(c.ring).toBe(c.primary);
    }
  });

  it('keeps light text on dark themes and dark text on light ones', () => {
    const lightness = (hsl: string) => Number(hsl.split(' ')[2].replace('%', ''));
    for (const theme of THEMES) {
      const fg = lightness(theme.colors.foreground);
      const bg = lightness(theme.colors.background);
      if (theme.type === 'dark') expect(fg - bg, theme.id).toBeGreaterThan(60);
      else expect(bg - fg, theme.id).toBeGreaterThan(60);
    }
  });

  const fixed: Array<[number, Partial<ThemeColors>]> = [
    [
      0,
      {
        background: '252 20% 11%',
        foreground: '210 40% 98%',
        secondary: '252 15% 20%',
        mutedForeground: '240 5% 65%',
        destructive: '0 84% 60%',
        border: '252 15% 25%',
        warning: '38 92% 50%',
        gradientPrimary: '#8b5cf6',
        gradientAccent: '#10b981',
      },
    ],
    [
      14,
      {
        background: '340 35% 98%',
        foreground: '340 20% 15%',
        card: '340 30% 96%',
        popover: '340 35% 98%',
        primary: '340 85% 60%',
        secondary: '340 25% 90%',
        mutedForeground: '340 15% 45%',
        accent: '280 75% 60%',
        destructive: '0 80% 55%',
        border: '340 25% 85%',
        warning: '38 90% 50%',
      },
    ],
    [
      19,
      {
        background: '0 0% 0%',
        foreground: '0 0% 95%',
        card: '0 0% 5%',
        popover: '0 0% 5%',
        secondary: '0 0% 12%',
        mutedForeground: '0 0% 55%',
        border: '0 0% 18%',
        gradientPrimary: '#3b82f6',
        gradientAccent: '#22c55e',
      },
    ],
    [
      10,
      {
        background: '0 0% 100%',
        foreground: '240 10% 10%',
        card: '0 0% 98%',
        secondary: '240 5% 92%',
        mutedForeground: '240 5% 45%',
        border: '240 5% 88%',
      },
    ],
    [
      1,
      {
        background: '270 30% 8%',
        primary: '320 100% 60%',
        accent: '180 100% 50%',
        gradientPrimary: '#ff0080',
        gradientAccent: '#00ffff',
      },
    ],
  ];
  it.each(fixed)('theme %i carries its fixed colours', (index, colours) => {
    expect(THEMES[index].colors).toMatchObject(colours);
  });

  it('writes the 22 properties on the document element', () => {
    const el = document.createElement('div');
    applyThemeColors(THEMES[19].colors, el);
    expect(el.style.getPropertyValue('--background')).toBe('0 0% 0%');
    expect(el.style.getPropertyValue('--gradient-accent')).toBe('#22c55e');
    expect(el.style.length).toBe(22);
  });
});

describe('ThemeProvider', () => {
  beforeAll(async () => {
    await loadThemeTable();
  });
  const wrapper = ({ children }: { children: ReactNode }) => <ThemeProvider>{children}</ThemeProvider>;

  it('starts from storage and applies colours and the body class', () => {
    localStorage.setItem(THEME_STORAGE_KEY, '19');
    const { result } = renderHook(() => useThemeContext(), { wrapper });
    expect(result.current.themeIndex).toBe(19);
    expect(result.current.isDark).toBe(true);
    expect(document.documentElement.style.getPropertyValue('--background')).toBe('0 0% 0%');
    expect(document.body.classList.contains('theme-dark')).toBe(true);
  });

  const ops: Array<[string, number, (v: ReturnType<typeof useThemeContext>) => void, number, string | null]> = [
    ['next from 19 wraps to 0', 19, (v) => v.nextTheme(), 0, '0'],
    ['prev from 0 wraps to 19', 0, (v) => v.prevTheme(), 19, '19'],
    ['setThemeIndex(25) clamps to 19', 3, (v) => v.setThemeIndex(25), 19, '19'],
    ['setThemeIndex(-3) clamps to 0', 3, (v) => v.setThemeIndex(-3), 0, '0'],
    ['setThemeById picks by id', 3, (v) => v.setThemeById('oled-black'), 19, '19'],
    ['setThemeById ignores an unknown id', 3, (v) => v.setThemeById('no-such-theme'), 3, '3'],
  ];
  it.each(ops)('%s', (_name, start, op, expected, stored) => {
    localStorage.setItem(THEME_STORAGE_KEY, String(start));
    const { result } = renderHook(() => useThemeContext(), { wrapper });
    act(() => op(result.current));
    expect(result.current.themeIndex).toBe(expected);
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe(stored);
  });

  it('switches the body class between light and dark', () => {
    const { result } = renderHook(() => useThemeContext(), { wrapper });
    expect(document.body.className).toContain('theme-light');
    act(() => result.current.setThemeIndex(0));
    expect(document.body.classList.contains('theme-dark')).toBe(true);
    expect(document.body.classList.contains('theme-light')).toBe(false);
  });

  it('refuses use outside a provider', () => {
    const Probe = () => {
      useThemeContext();
      return null;
    };
    const spy = console.error;
    console.error = () => {};
    try {
      expect(() => render(<Probe />)).toThrow('useThemeContext must be used within a ThemeProvider');
    } finally {
      console.error = spy;
    }
  });
});

// A fresh module registry: the table of twenty has not been fetched, as at a real start.
describe('ThemeProvider before the table is fetched', () => {
  beforeEach(() => {
    vi.resetModules();
    localStorage.clear();
  });
  const fresh = async () => {
    const core = await import('../src/boot/themes/themeCore');
    const provider = await import('../src/boot/themes/ThemeProvider');
    const wrapper = ({ children }: { children: ReactNode }) => (
      <provider.ThemeProvider>{children}</provider.ThemeProvider>
    );
    return { core, provider, wrapper };
  };

  it('starts in the default theme without fetching the table', async () => {
    const { core, provider, wrapper } = await fresh();
    const { result } = renderHook(() => provider.useThemeContext(), { wrapper });
    expect(result.current.theme.id).toBe('sakura-pink');
    expect(result.current.themes).toEqual([]);
    await act(async () => {});
    expect(core.loadedThemeTable()).toBeNull();
  });

  it('starts in the cached copy of the stored theme without fetching the table', async () => {
    localStorage.setItem(THEME_STORAGE_KEY, '19');
    localStorage.setItem(THEME_CACHE_KEY, JSON.stringify({ index: 19, theme: THEMES[19] }));
    const { core, provider, wrapper } = await fresh();
    const { result } = renderHook(() => provider.useThemeContext(), { wrapper });
    expect(result.current.theme.id).toBe('oled-black');
    expect(document.documentElement.style.getPropertyValue('--background')).toBe('0 0% 0%');
    await act(async () => {});
    expect(core.loadedThemeTable()).toBeNull();
  });

  it('fetches the table when no copy matches, then keeps a copy for the next start', async () => {
    localStorage.setItem(THEME_STORAGE_KEY, '3');
    localStorage.setItem(THEME_CACHE_KEY, JSON.stringify({ index: 19, theme: THEMES[19] }));
    const { provider, wrapper } = await fresh();
    const { result } = renderHook(() => provider.useThemeContext(), { wrapper });
    await waitFor(() => expect(result.current.theme.id).toBe(THEMES[3].id));
    expect(JSON.parse(localStorage.getItem(THEME_CACHE_KEY) ?? 'null')).toEqual({ index: 3, theme: THEMES[3] });
  });

  it('switches to a theme chosen before the table came', async () => {
    const { provider, wrapper } = await fresh();
    const { result } = renderHook(() => provider.useThemeContext(), { wrapper });
    act(() => result.current.setThemeById('oled-black'));
    await waitFor(() => expect(result.current.theme.id).toBe('oled-black'));
    expect(result.current.themeIndex).toBe(19);
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('19');
    act(() => result.current.nextTheme());
    expect(result.current.theme.id).toBe(THEMES[0].id);
  });

  it('gives a screen that lists the themes the whole table', async () => {
    const { provider, wrapper } = await fresh();
    const { result } = renderHook(() => provider.useThemes(), { wrapper });
    await waitFor(() => expect(result.current).toHaveLength(20));
  });
});
