// The application's identity as the screens show it.
export const appConfig = {
  displayName: 'Tavrel',
  version: '0.1.6',
} as const;

export const APP_ICON_PATH = '/app-icon.png';
export const APP_ICON_SIZES = { loading: 48, logo: 24 } as const;
