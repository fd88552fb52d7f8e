import type { Language } from './languages';

// Texts with numbers and names in them, and country names in the page's language.

/** The platform's locale for a page language (the table calls Japanese "jp"). */
export function localeOf(language: Language): string {
  return language === 'jp' ? 'ja' : language;
}

/** Puts values into a text's "{name}" places; a place without a value stays as it is. */
export function fill(text: string, values: Readonly<Record<string, string | number | null | undefined>>): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name] ?? '') : whole,
  );
}

const CATEGORY_ORDER = ['zero', 'one', 'two', 'few', 'many', 'other'] as const;
const plurals = new Map<Language, { rules: Intl.PluralRules; categories: string[] }>();

/**
 * A count with its noun: the text holds the language's forms separated by "|", in the order of
 * the language's plural categories (English "one|other", Russian "one|few|many"), each with a
 * "{count}" place. A language with fewer forms in the text than categories uses its last form.
 */
export function countText(language: Language, text: string, count: number): string {
  let p = plurals.get(language);
  if (!p) {
    const rules = new Intl.PluralRules(localeOf(language));
    const own = rules.resolvedOptions().pluralCategories as string[];
    p = { rules, categories: CATEGORY_ORDER.filter((c) => own.includes(c)) };
    plurals.set(language, p);
  }
  const forms = text.split('|');
  const index = Math.min(p.categories.indexOf(p.rules.select(count)), forms.length - 1);
  return fill(forms[Math.max(0, index)], { count: count.toLocaleString(localeOf(language)) });
}

const regionNames = new Map<Language, Intl.DisplayNames | null>();

/**
 * A country's name in the page's language from its two-letter code; the native half's own
 * (Chinese) name where the platform knows no better, or the code is not a region code.
 */
export function countryName(language: Language, code: string, fallback: string): string {
  let names = regionNames.get(language);
  if (names === undefined) {
    try {
      names = new Intl.DisplayNames([localeOf(language)], { type: 'region', fallback: 'none' });
    } catch {
      names = null;
    }
    regionNames.set(language, names);
  }
  if (!names || !/^[A-Z]{2}$/.test(code)) return fallback;
  try {
    return names.of(code) ?? fallback;
  } catch {
    return fallback;
  }
}
