import { afterEach, beforeAll, beforeEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { LANGUAGES } from '../src/boot/i18n/languages';
import { loadTexts } from '../src/boot/i18n/catalog';
import { showTexts } from '../src/boot/i18n/LanguageProvider';

declare global {
  // eslint-disable-next-line no-var
  var __TAVREL_GALLERY__: boolean;
}
globalThis.__TAVREL_GALLERY__ = false;

afterEach(() => {
  cleanup();
  localStorage.clear();
  sessionStorage.clear();
});

// The page fetches a language's texts when it is first shown (the boot fetches the starting one
// before the first render); tests render providers directly, so every language is here already.
beforeAll(async () => {
  await Promise.all(LANGUAGES.map((language) => loadTexts(language)));
});

// Texts written outside components (error titles, alert lines) start in Simplified Chinese, the
// language the screens' own texts were first written in; a provider rendered by a test takes over.
beforeEach(() => showTexts('zh-CN'));
