// The ten languages of the page. Japanese is "jp", not the standard "ja": the codes are the text
// table's column names and the values kept in storage.
export const LANGUAGES = ['en', 'zh-CN', 'zh-TW', 'jp', 'nl', 'de', 'fr', 'es', 'pt', 'ru'] as const;
export type Language = (typeof LANGUAGES)[number];

export const LANGUAGE_STORAGE_KEY = 'brimvale-language';

/** One row of a language picker: the code, the language's name in itself and a flag sign. */
export interface LanguageChoice {
  code: Language;
  label: string;
  flag: string;
}

const LANGUAGE_LABELS: Readonly<Record<Language, string>> = {
  en: 'English',
  'zh-CN': '中文 (简体)',
  'zh-TW': '中文 (繁體)',
  jp: '日本語',
  nl: 'Nederlands',
  de: 'Deutsch',
  fr: 'Français',
  es: 'Español',
  pt: 'Português',
  ru: 'Русский',
};

const LANGUAGE_FLAGS: Readonly<Record<Language, string>> = {
  en: '🇺🇸',
  'zh-CN': '🇨🇳',
  'zh-TW': '🇹🇼',
  jp: '🇯🇵',
  nl: '🇳🇱',
  de: '🇩🇪',
  fr: '🇫🇷',
  es: '🇪🇸',
  pt: '🇵🇹',
  ru: '🇷🇺',
};

/** Picker rows for `codes`, in that order; `flags` gives a picker's own flag sign for a language. */
export function languageChoices(
  codes: readonly Language[] = LANGUAGES,
  flags: Partial<Record<Language, string>> = {},
): ReadonlyArray<LanguageChoice> {
  return codes.map((code) => ({ code, label: LANGUAGE_LABELS[code], flag: flags[code] ?? LANGUAGE_FLAGS[code] }));
}

export function isLanguage(value: unknown): value is Language {
  return typeof value === 'string' && (LANGUAGES as readonly string[]).includes(value);
}

/** The page language that fits the web view's own language. */
export function detectLanguage(
  nav: { language?: string; userLanguage?: string } | undefined = globalThis.navigator as never,
): Language {
  const raw = (nav?.language || nav?.userLanguage || 'en').toLowerCase();
  if (raw === 'zh-tw' || raw.includes('hant') || raw === 'zh-hk' || raw === 'zh-mo') return 'zh-TW';
  if (raw.startsWith('zh')) return 'zh-CN';
  const primary = raw.split(/[-_]/)[0];
  if (primary === 'ja') return 'jp';
  for (const two of ['nl', 'de', 'fr', 'es', 'pt', 'ru'] as const) {
    if (primary === two) return two;
  }
  return 'en';
}

/** Storage read once at start: a stored code wins, anything else falls back to detection. */
export function initialLanguage(stored: string | null, nav?: { language?: string; userLanguage?: string }): Language {
  return isLanguage(stored) ? stored : detectLanguage(nav);
}
