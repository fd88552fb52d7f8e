import type { Language } from './languages';

// Each language's texts are a script of their own, fetched the first time that language is shown:
// the page carries one language, not ten. The boot fetches the starting language before the first
// render, so the first screen already has its texts.

export type TextColumn = Readonly<Record<string, string>>;

const LOADERS: Record<Language, () => Promise<{ default: TextColumn }>> = {
  en: () => import('virtual:tavrel-texts/en'),
  'zh-CN': () => import('virtual:tavrel-texts/zh-CN'),
  'zh-TW': () => import('virtual:tavrel-texts/zh-TW'),
  jp: () => import('virtual:tavrel-texts/jp'),
  nl: () => import('virtual:tavrel-texts/nl'),
  de: () => import('virtual:tavrel-texts/de'),
  fr: () => import('virtual:tavrel-texts/fr'),
  es: () => import('virtual:tavrel-texts/es'),
  pt: () => import('virtual:tavrel-texts/pt'),
  ru: () => import('virtual:tavrel-texts/ru'),
};

const loaded = new Map<Language, TextColumn>();
const loading = new Map<Language, Promise<TextColumn>>();

/** The texts of a language that are here already. */
export function loadedTexts(language: Language): TextColumn | undefined {
  return loaded.get(language);
}

/** Fetches a language's texts once; a failed fetch may be tried again. */
export function loadTexts(language: Language): Promise<TextColumn> {
  const here = loaded.get(language);
  if (here) return Promise.resolve(here);
  let promise = loading.get(language);
  if (!promise) {
    promise = LOADERS[language]().then(
      (module) => {
        loaded.set(language, module.default);
        loading.delete(language);
        return module.default;
      },
      (error: unknown) => {
        loading.delete(language);
        throw error;
      },
    );
    loading.set(language, promise);
  }
  return promise;
}

/** The text of a key in a column; a key without a (non-empty) text answers itself. */
export function lookupIn(column: TextColumn | undefined, key: string): string {
  const text = column && Object.prototype.hasOwnProperty.call(column, key) ? column[key] : undefined;
  return typeof text === 'string' && text !== '' ? text : key;
}
