import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useState,
  type ReactNode,
} from 'react';
import { LANGUAGE_STORAGE_KEY, detectLanguage, initialLanguage, type Language } from './languages';
import { loadTexts, loadedTexts, lookupIn } from './catalog';
import type { TextKey } from './texts';
import { localeOf } from './words';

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

// Texts written outside a component (error titles, alert lines, option labels) are looked up at
// the moment they are made, in the language the page shows then.
let currentT: (key: TextKey) => string = (key) => key;
let currentLanguage: Language = 'en';

/** The text of a key in the language on screen now, for code that is not a component. */
export function textNow(key: TextKey): string {
  return currentT(key);
}

/** The language on screen now, for code that is not a component. */
export function languageNow(): Language {
  return currentLanguage;
}

/** Makes a language whose texts are here the one code outside components writes in. */
export function showTexts(language: Language): void {
  const column = loadedTexts(language);
  currentT = (key) => lookupIn(column, key);
  currentLanguage = language;
}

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
  // A language whose texts are here is shown at once; adjusting state while rendering saves the
  // extra commit an effect would cost.
  if (shown !== language && loadedTexts(language)) setShown(language);
  useEffect(() => {
    if (loadedTexts(language)) return;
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
  // Screen readers, fonts and hyphenation follow the language the texts are in.
  useEffect(() => {
    document.documentElement.lang = localeOf(loadedTexts(language) ? language : shown);
  }, [language, shown]);
  const t = useCallback((key: TextKey) => lookupIn(column, key), [column]);
  const speaking = loadedTexts(language) ? language : shown;
  // Code outside components (error titles, toasts) writes in what the screen shows.
  useLayoutEffect(() => showTexts(speaking), [speaking, column]);
  const value = useMemo(() => ({ language, setLanguage, t }), [language, setLanguage, t]);
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

export function useLanguage(): LanguageContextValue {
  return useContext(LanguageContext);
}
