import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import {
  DEFAULT_THEME,
  THEME_COUNT,
  THEME_STORAGE_KEY,
  applyThemeBodyClass,
  applyThemeColors,
  clampThemeIndex,
  loadThemeTable,
  loadedThemeTable,
  readStoredThemeIndex,
  storedThemeAtOnce,
  writeCachedTheme,
  type IndexedTheme,
  type Theme,
} from './themeCore';

export interface ThemeContextValue {
  theme: Theme;
  themeIndex: number;
  setThemeIndex(index: number): void;
  setThemeById(id: string): void;
  nextTheme(): void;
  prevTheme(): void;
  /** The table of twenty once fetched, empty until then (`useThemes` fetches it). */
  themes: readonly Theme[];
  /** Fetches the table if it is not here yet. */
  loadThemes(): void;
  isDark: boolean;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export interface ThemeProviderProps {
  children: ReactNode;
  /** The starting theme, when the boot has resolved it already (`loadStoredTheme`). */
  initial?: IndexedTheme;
}

export function ThemeProvider({ children, initial }: ThemeProviderProps) {
  const [table, setTable] = useState<readonly Theme[] | null>(loadedThemeTable);
  // The chosen index leads. Without the table the shown theme is the one the boot knew (the cached
  // copy or the default: `exact`), or, for a moment, the last one shown until the table arrives.
  const [choice, setChoice] = useState<IndexedTheme & { exact: boolean }>(() => {
    const known = initial ?? storedThemeAtOnce();
    return known ? { ...known, exact: true } : { index: readStoredThemeIndex(), theme: DEFAULT_THEME, exact: false };
  });
  const themeIndex = choice.index;
  const theme = table ? table[themeIndex] : choice.theme;
  const exact = table !== null || choice.exact;

  const loadThemes = useCallback(() => {
    loadThemeTable().then(setTable, () => {
      /* the themes already shown stay; a later call tries again */
    });
  }, []);

  useEffect(() => {
    if (!exact) loadThemes();
  }, [exact, loadThemes]);

  const setThemeIndex = useCallback((index: number) => {
    const next = clampThemeIndex(index);
    const here = loadedThemeTable();
    setChoice((prev) =>
      here ? { index: next, theme: here[next], exact: true } : { ...prev, index: next, exact: false },
    );
    try {
      window.localStorage.setItem(THEME_STORAGE_KEY, String(next));
    } catch {
      /* the choice still holds for this page */
    }
  }, []);

  const setThemeById = useCallback(
    (id: string) => {
      const find = (themes: readonly Theme[]) => {
        const index = themes.findIndex((t) => t.id === id);
        if (index >= 0) setThemeIndex(index);
      };
      const here = loadedThemeTable();
      if (here) find(here);
      else loadThemeTable().then(find, () => {});
    },
    [setThemeIndex],
  );

  const nextTheme = useCallback(() => setThemeIndex((themeIndex + 1) % THEME_COUNT), [themeIndex, setThemeIndex]);
  const prevTheme = useCallback(
    () => setThemeIndex((themeIndex - 1 + THEME_COUNT) % THEME_COUNT),
    [themeIndex, setThemeIndex],
  );

  useEffect(() => {
    applyThemeColors(theme.colors);
    applyThemeBodyClass(theme.type);
    // The copy lets the next start show this theme without fetching the table.
    if (exact) writeCachedTheme({ index: themeIndex, theme });
  }, [theme, themeIndex, exact]);

  const value = useMemo<ThemeContextValue>(
    () => ({
      theme,
      themeIndex,
      setThemeIndex,
      setThemeById,
      nextTheme,
      prevTheme,
      themes: table ?? [],
      loadThemes,
      isDark: theme.type === 'dark',
    }),
    [theme, themeIndex, setThemeIndex, setThemeById, nextTheme, prevTheme, table, loadThemes],
  );

  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useThemeContext(): ThemeContextValue {
  const ctx = useContext(ThemeContext);
  if (!ctx) throw new Error('useThemeContext must be used within a ThemeProvider');
  return ctx;
}

/** The table of twenty for a screen that lists the themes: fetched on first use, empty until then. */
export function useThemes(): readonly Theme[] {
  const { themes, loadThemes } = useThemeContext();
  useEffect(() => {
    if (themes.length === 0) loadThemes();
  }, [themes.length, loadThemes]);
  return themes;
}
