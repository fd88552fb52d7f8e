import type { ReactNode } from 'react';
import { LanguageProvider } from '../src/boot/i18n/LanguageProvider';
import { LANGUAGE_STORAGE_KEY } from '../src/boot/i18n/languages';

/**
 * A language provider that starts in Simplified Chinese, the language the screens' own texts
 * were first written in and the tests below read.
 */
export function InChinese({ children }: { children: ReactNode }) {
  localStorage.setItem(LANGUAGE_STORAGE_KEY, 'zh-CN');
  return <LanguageProvider>{children}</LanguageProvider>;
}
