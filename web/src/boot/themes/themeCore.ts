// What the page's boot needs of the themes, without the table of twenty (themes.ts, fetched on
// demand): the colour names, the stored choice, the default theme, and a copy of the chosen theme
// kept in storage so that a start in any theme needs nothing more.
//
// Colours are HSL triplets without the hsl() wrapper ("252 20% 11%"), so that the style sheet can
// add an alpha (hsl(var(--primary) / .8)); the two gradient colours are plain hex colours.

export interface ThemeColors {
  background: string;
  foreground: string;
  card: string;
  cardForeground: string;
  popover: string;
  popoverForeground: string;
  primary: string;
  primaryForeground: string;
  secondary: string;
  secondaryForeground: string;
  muted: string;
  mutedForeground: string;
  accent: string;
  accentForeground: string;
  destructive: string;
  destructiveForeground: string;
  border: string;
  input: string;
  ring: string;
  warning: string;
  gradientPrimary: string;
  gradientAccent: string;
}

export type ThemeType = 'dark' | 'light';

export interface Theme {
  id: string;
  name: string;
  description: string;
  type: ThemeType;
  colors: ThemeColors;
}

/** Colour name -> CSS custom property, in the order the properties are written. */
export const THEME_VARIABLES: ReadonlyArray<readonly [keyof ThemeColors, string]> = [
  ['background', '--background'],
  ['foreground', '--foreground'],
  ['card', '--card'],
  ['cardForeground', '--card-foreground'],
  ['popover', '--popover'],
  ['popoverForeground', '--popover-foreground'],
  ['primary', '--primary'],
  ['primaryForeground', '--primary-foreground'],
  ['secondary', '--secondary'],
  ['secondaryForeground', '--secondary-foreground'],
  ['muted', '--muted'],
  ['mutedForeground', '--muted-foreground'],
  ['accent', '--accent'],
  ['accentForeground', '--accent-foreground'],
  ['destructive', '--destructive'],
  ['destructiveForeground', '--destructive-foreground'],
  ['border', '--border'],
  ['input', '--input'],
  ['ring', '--ring'],
  ['warning', '--warning'],
  ['gradientPrimary', '--gradient-primary'],
  ['gradientAccent', '--gradient-accent'],
];

export const THEME_STORAGE_KEY = 'brimvale-theme-index';
export const DEFAULT_THEME_INDEX = 14;

/** The number of themes in the table (themes.ts checks itself against it). */
export const THEME_COUNT = 20;

/** Storage key of the copy of the chosen theme: {"index": n, "theme": Theme}. */
export const THEME_CACHE_KEY = 'brimvale-theme-cache';

/** The default theme (Sakura Pink, index 14), whose every colour is fixed by design. */
export const DEFAULT_THEME_COLORS: ThemeColors = Object.freeze({
  background: '340 35% 98%',
  foreground: '340 20% 15%',
  card: '340 30% 96%',
  cardForeground: '340 20% 15%',
  popover: '340 35% 98%',
  popoverForeground: '340 20% 15%',
  primary: '340 85% 60%',
  primaryForeground: '0 0% 100%',
  secondary: '340 25% 90%',
  secondaryForeground: '340 20% 15%',
  muted: '340 25% 90%',
  mutedForeground: '340 15% 45%',
  accent: '280 75% 60%',
  accentForeground: '0 0% 100%',
  destructive: '0 80% 55%',
  destructiveForeground: '0 0% 100%',
  border: '340 25% 85%',
  input: '340 25% 85%',
  ring: '340 85% 60%',
  warning: '38 90% 50%',
  gradientPrimary: '#ec4899',
  gradientAccent: '#a855f7',
});

export const DEFAULT_THEME: Theme = Object.freeze({
  id: 'sakura-pink',
  name: 'Sakura Pink',
  description: '樱花粉嫩，甜美可爱',
  type: 'light',
  colors: DEFAULT_THEME_COLORS,
});

/**
 * The theme index held in storage: its leading decimal digits (after optional blanks and sign, as
 * parseInt reads them); anything that is not an index of the list gives the default.
 */
export function parseStoredThemeIndex(stored: string | null | undefined): number {
  if (stored == null) return DEFAULT_THEME_INDEX;
  const n = parseInt(stored, 10);
  return Number.isInteger(n) && n >= 0 && n < THEME_COUNT ? n : DEFAULT_THEME_INDEX;
}

export function clampThemeIndex(index: number): number {
  if (!Number.isFinite(index)) return DEFAULT_THEME_INDEX;
  return Math.max(0, Math.min(THEME_COUNT - 1, Math.trunc(index)));
}

/** Writes a theme's colours as custom properties on the document element's inline style. */
export function applyThemeColors(colors: ThemeColors, root: HTMLElement = document.documentElement): void {
  for (const [key, prop] of THEME_VARIABLES) root.style.setProperty(prop, colors[key]);
}

export function applyThemeBodyClass(type: ThemeType, body: HTMLElement = document.body): void {
  body.classList.remove('theme-light', 'theme-dark');
  body.classList.add(`theme-${type}`);
}

export function readStoredThemeIndex(): number {
  try {
    return parseStoredThemeIndex(window.localStorage.getItem(THEME_STORAGE_KEY));
  } catch {
    return DEFAULT_THEME_INDEX;
  }
}

/** A theme and its place in the table. */
export interface IndexedTheme {
  index: number;
  theme: Theme;
}

function isThemeRecord(value: unknown): value is Theme {
  if (value === null || typeof value !== 'object') return false;
  const t = value as Partial<Record<keyof Theme, unknown>>;
  if (typeof t.id !== 'string' || typeof t.name !== 'string' || typeof t.description !== 'string') return false;
  if (t.type !== 'dark' && t.type !== 'light') return false;
  const colors = t.colors as Record<string, unknown> | null | undefined;
  if (colors === null || typeof colors !== 'object') return false;
  return THEME_VARIABLES.every(([key]) => typeof colors[key] === 'string');
}

/** The cached copy of the theme at `index`, when storage holds one for that index. */
export function readCachedTheme(index: number): Theme | null {
  try {
    const raw = window.localStorage.getItem(THEME_CACHE_KEY);
    if (raw === null) return null;
    const parsed = JSON.parse(raw) as { index?: unknown; theme?: unknown } | null;
    if (parsed === null || typeof parsed !== 'object' || parsed.index !== index || !isThemeRecord(parsed.theme))
      return null;
    return parsed.theme;
  } catch {
    return null;
  }
}

export function writeCachedTheme({ index, theme }: IndexedTheme): void {
  try {
    window.localStorage.setItem(THEME_CACHE_KEY, JSON.stringify({ index, theme }));
  } catch {
    /* the next start fetches the table instead */
  }
}

let table: readonly Theme[] | null = null;
let tableLoading: Promise<readonly Theme[]> | null = null;

/** The table of twenty, if it has been fetched. */
export function loadedThemeTable(): readonly Theme[] | null {
  return table;
}

/** Fetches the table once; a failed fetch may be tried again. */
export function loadThemeTable(): Promise<readonly Theme[]> {
  if (table) return Promise.resolve(table);
  tableLoading ??= import('./themes.ts').then(
    (module) => {
      table = module.THEMES;
      return table;
    },
    (error: unknown) => {
      tableLoading = null;
      throw error;
    },
  );
  return tableLoading;
}

/**
 * The stored theme, when it is known without the table: the table when it is here, the cached
 * copy, or the default theme. Null means the table must be fetched (`loadStoredTheme`).
 */
export function storedThemeAtOnce(): IndexedTheme | null {
  const index = readStoredThemeIndex();
  if (table) return { index, theme: table[index] };
  if (index === DEFAULT_THEME_INDEX) return { index, theme: DEFAULT_THEME };
  const cached = readCachedTheme(index);
  return cached ? { index, theme: cached } : null;
}

/** The stored theme, fetching the table only when nothing else knows it. */
export function loadStoredTheme(): Promise<IndexedTheme> {
  const now = storedThemeAtOnce();
  if (now) return Promise.resolve(now);
  const index = readStoredThemeIndex();
  return loadThemeTable().then((themes) => ({ index, theme: themes[index] }));
}
