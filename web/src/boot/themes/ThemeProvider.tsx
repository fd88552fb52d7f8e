import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import {
  THEMES,
  THEME_COUNT,
  THEME_STORAGE_KEY,
  applyThemeBodyClass,
  applyThemeColors,
  clampThemeIndex,
  readStoredThemeIndex,
  type Theme,
} from './themes';

export interface ThemeContextValue {
  theme: Theme;
  themeIndex: number;
  setThemeIndex(index: number): void;
  setThemeById(id: string): void;
  nextTheme(): void;
  prevTheme(): void;
  themes: readonly Theme[];
  isDark: boolean;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [themeIndex, setIndexState] = useState<number>(readStoredThemeIndex);

  const setThemeIndex = useCallback((index: number) => {
    const next = clampThemeIndex(index);
    setIndexState(next);
    try {
      window.localStorage.setItem(THEME_STORAGE_KEY, String(next));
    } catch {
      /* the choice still holds for this page */
    }
  }, []);

  const setThemeById = useCallback(
    (id: string) => {
      const index = THEMES.findIndex((t) => t.id === id);
      if (index >= 0) setThemeIndex(index);
    },
    [setThemeIndex],
  );

  const nextTheme = useCallback(() => setThemeIndex((themeIndex + 1) % THEME_COUNT), [themeIndex, setThemeIndex]);
  const prevTheme = useCallback(
    () => setThemeIndex((themeIndex - 1 + THEME_COUNT) % THEME_COUNT),
    [themeIndex, setThemeIndex],
  );

  const theme = THEMES[themeIndex];

  useEffect(() => {
    applyThemeColors(theme.colors);
    applyThemeBodyClass(theme.type);
  }, [theme]);

  const value = useMemo<ThemeContextValue>(
    () => ({
      theme,
      themeIndex,
      setThemeIndex,
      setThemeById,
      nextTheme,
      prevTheme,
      themes: THEMES,
      isDark: theme.type === 'dark',
    }),
    [theme, themeIndex, setThemeIndex, setThemeById, nextTheme, prevTheme],
  );

  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useThemeContext(): ThemeContextValue {
  const ctx = useContext(ThemeContext);
  if (!ctx) throw new Error('useThemeContext must be used within a ThemeProvider');
  return ctx;
}
