/*! Tavrel. Bundles third-party code under these licences:
 *  circle-flags (flag images) - MIT, Copyright (c) HatScripts;
 *  world-atlas (country shapes) - ISC, Copyright 2013-2019 Michael Bostock;
 *  React, framer-motion, lucide, d3-geo, topojson-client, TanStack Virtual, DOMPurify,
 *  Tailwind CSS - see THIRD_PARTY_NOTICES.md in the source tree. */
import { StrictMode, Suspense, lazy, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { appConfig } from './appConfig';
import { installGuard } from './guard';
import { installDragRegions } from './dragRegion';
import { isMobilePlatform, readPlatformName } from './platform';
import { applyThemeColors, loadStoredTheme, storedThemeAtOnce, type IndexedTheme } from './themes/themeCore';
import { ThemeProvider } from './themes/ThemeProvider';
import { LanguageProvider } from './i18n/LanguageProvider';
import { LANGUAGE_STORAGE_KEY, initialLanguage } from './i18n/languages';
import { loadTexts } from './i18n/catalog';
import { LoadingFallback } from './LoadingFallback';
import { FirstPaintReporter } from './firstPaint';

declare const __TAVREL_GALLERY__: boolean;

// 1. Colours of the stored theme before anything is drawn (the entry document's head script has
//    done the same already; this keeps the boot correct on its own). The boot carries one theme:
//    the stored one comes from its cached copy, and only a start without that copy fetches the
//    table of twenty, beside the screen's code.
const knownTheme = storedThemeAtOnce();
if (knownTheme) applyThemeColors(knownTheme.theme.colors);
const startTheme: Promise<IndexedTheme | undefined> = loadStoredTheme().catch(() => undefined);

// 2. Title.
document.title = appConfig.displayName;

// 3. Platform class.
const platform = readPlatformName();
if (platform) document.documentElement.classList.add(`platform-${platform}`);

// 4. Guard against the web view's own browser functions, and the window drag handles.
installGuard();
installDragRegions();

// 5./6. Only the screen for this platform is fetched; the other one is never loaded. The screen's
//       code is fetched now and the first render waits for it: rendered at once, the screen would
//       suspend behind the fallback, and React holds revealed content back for a while after a
//       fallback shows, so the screen would appear later than its code. The boundary stays, with
//       its fallback, for anything that suspends later.
const wantsGallery = __TAVREL_GALLERY__ && new URLSearchParams(window.location.search).has('gallery');
const screenModule =
  __TAVREL_GALLERY__ && wantsGallery
    ? import('../gallery/Gallery')
    : isMobilePlatform(platform)
      ? import('../mobile/MobileApp')
      : import('../desktop/App');
const LazyScreen = lazy(() => screenModule);

function render(Screen: ComponentType, theme?: IndexedTheme): void {
  const rootElement = document.getElementById('root');
  if (!rootElement) return;
  createRoot(rootElement).render(
    <StrictMode>
      <ThemeProvider initial={theme}>
        <FirstPaintReporter />
        <Suspense fallback={<LoadingFallback />}>
          <LanguageProvider>
            <Screen />
          </LanguageProvider>
        </Suspense>
      </ThemeProvider>
    </StrictMode>,
  );
}

// The starting language's texts come with the screen (the provider reads storage the same way).
let storedLanguage: string | null = null;
try {
  storedLanguage = window.localStorage.getItem(LANGUAGE_STORAGE_KEY);
} catch {
  /* no storage: the detected language */
}
const texts = loadTexts(initialLanguage(storedLanguage)).catch(() => undefined);

// A screen script that fails to load is left to the lazy boundary, which reports it.
Promise.all([screenModule, texts, startTheme]).then(
  ([module, , theme]) => render(module.default, theme),
  () => startTheme.then((theme) => render(LazyScreen, theme)),
);
