import type { Plugin } from 'vite';
import { LANGUAGES, type Language } from '../src/boot/i18n/languages.ts';
import { TEXTS } from '../src/boot/i18n/texts.ts';

// Serves each language's column of the text table as a module of its own,
// "virtual:tavrel-texts/<code>", so the page carries only the language it shows and fetches
// another when the user picks it. The table in src/boot/i18n/texts.ts stays the one source.

export const TEXTS_MODULE_PREFIX = 'virtual:tavrel-texts/';

export function textColumn(language: Language): Record<string, string> {
  return Object.fromEntries(Object.entries(TEXTS).map(([key, entry]) => [key, entry[language]]));
}

export function tavrelTexts(): Plugin {
  return {
    name: 'tavrel-texts',
    resolveId(id) {
      return id.startsWith(TEXTS_MODULE_PREFIX) ? `\0${id}` : undefined;
    },
    load(id) {
      if (!id.startsWith(`\0${TEXTS_MODULE_PREFIX}`)) return undefined;
      const language = id.slice(TEXTS_MODULE_PREFIX.length + 1);
      if (!(LANGUAGES as readonly string[]).includes(language)) this.error(`no such language: ${language}`);
      return `export default ${JSON.stringify(textColumn(language as Language))};\n`;
    },
  };
}
