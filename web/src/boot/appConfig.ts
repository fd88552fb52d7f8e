// The application's identity as the screens show it. The version is the native project's (vite.config.ts).
declare const __TAVREL_VERSION__: string;

export const appConfig = {
  displayName: 'Tavrel',
  version: __TAVREL_VERSION__,
} as const;

export const APP_ICON_PATH = '/app-icon.png';
export const APP_ICON_SIZES = { loading: 48, logo: 24 } as const;
