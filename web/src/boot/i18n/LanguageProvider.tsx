import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { LANGUAGE_STORAGE_KEY, detectLanguage, initialLanguage, type Language } from './languages';
import { loadTexts, loadedTexts, lookupIn } from './catalog';
import type { TextKey } from './texts';

export interface LanguageContextValue {
  language: Language;
  setLanguage(language: Language): void;
  /** Keys are the rows of the text table: a misspelt key fails the type check, not the screen. */
  t(key: TextKey): string;
}

const DEFAULT_VALUE: LanguageContextValue = {
  language: 'en',
  setLanguage: () => {},
  t: (key: TextKey) => key,
};

const LanguageContext = createContext<LanguageContextValue>(DEFAULT_VALUE);

function readStored(): string | null {
  try {
    return window.localStorage.getItem(LANGUAGE_STORAGE_KEY);
  } catch {
    return null;
  }
}

export function LanguageProvider({ children }: { children: ReactNode }) {
  const [language, setLanguageState] = useState<Language>(() => initialLanguage(readStored()));

  const setLanguage = useCallback((next: Language) => {
    setLanguageState(next);
    try {
      window.localStorage.setItem(LANGUAGE_STORAGE_KEY, next);
    } catch {
      /* the choice holds for this page */
    }
  }, []);

  useEffect(() => {
    // A language the user picked (anything stored, even an odd value) outranks the system's.
    const onLanguageChange = () => {
      if (readStored() === null) setLanguageState(detectLanguage());
    };
    window.addEventListener('languagechange', onLanguageChange);
    return () => window.removeEventListener('languagechange', onLanguageChange);
  }, []);

  // A language whose texts are still on their way becomes current at once; the texts on screen
  // stay those of the last language shown until its own arrive.
  const [shown, setShown] = useState<Language>(language);
  const [, setArrivals] = useState(0);
  useEffect(() => {
    if (loadedTexts(language)) {
      setShown(language);
      return;
    }
    let live = true;
    loadTexts(language).then(
      () => {
        if (!live) return;
        setShown(language);
        setArrivals((n) => n + 1);
      },
      () => {
        /* the texts of the last language shown stay */
      },
    );
    return () => {
      live = false;
    };
  }, [language]);

  const column = loadedTexts(language) ?? loadedTexts(shown);
  const t = useCallback((key: TextKey) => lookupIn(column, key), [column]);
  const value = useMemo(() => ({ language, setLanguage, t }), [language, setLanguage, t]);
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

export function useLanguage(): LanguageContextValue {
  return useContext(LanguageContext);
}
