// The platform the page runs on. The native shell may place its own answer in the page before any
// script runs (window.__TAVREL_OS__ = { platform: "linux" }); without it the browser's own
// description of the machine decides. Unknown platforms answer null.

export type PlatformName = 'windows' | 'macos' | 'linux' | 'android' | 'ios';

const PLATFORMS: readonly PlatformName[] = ['windows', 'macos', 'linux', 'android', 'ios'];

declare global {
  interface Window {
    __TAVREL_OS__?: { platform?: unknown };
  }
}

export function platformFromUserAgent(ua: string): PlatformName | null {
  if (/android/i.test(ua)) return 'android';
  if (/iphone|ipad|ipod/i.test(ua)) return 'ios';
  if (/mac/i.test(ua)) return 'macos';
  if (/windows|win32|win64/i.test(ua)) return 'windows';
  if (/linux|x11|cros/i.test(ua)) return 'linux';
  return null;
}

export function readPlatformName(): PlatformName | null {
  try {
    const injected = window.__TAVREL_OS__?.platform;
    if (typeof injected === 'string' && (PLATFORMS as readonly string[]).includes(injected)) {
      return injected as PlatformName;
    }
    return platformFromUserAgent(navigator.userAgent || '');
  } catch {
    return null;
  }
}

export function isMobilePlatform(p: PlatformName | null): boolean {
  return p === 'android' || p === 'ios';
}
