// The ten languages of the page. Japanese is "jp", not the standard "ja": the codes are the text
// table's column names and the values kept in storage.
export const LANGUAGES = ['en', 'zh-CN', 'zh-TW', 'jp', 'nl', 'de', 'fr', 'es', 'pt', 'ru'] as const;
export type Language = (typeof LANGUAGES)[number];

export const LANGUAGE_STORAGE_KEY = 'brimvale-language';

export function isLanguage(value: unknown): value is Language {
  return typeof value === 'string' && (LANGUAGES as readonly string[]).includes(value);
}

/** The page language that fits the web view's own language. */
export function detectLanguage(nav: { language?: string; userLanguage?: string } | undefined = globalThis.navigator as never): Language {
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
