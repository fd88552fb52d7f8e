import { APP_ICON_PATH, APP_ICON_SIZES } from './appConfig';

/** Shown while a screen's script loads: the application icon, pulsing, on the theme's background. */
export function LoadingFallback() {
  const size = APP_ICON_SIZES.loading;
  return (
    <div className="flex h-full w-full items-center justify-center bg-background" data-testid="loading-view">
      <img src={APP_ICON_PATH} alt="Loading" width={size} height={size} className="animate-pulse" draggable={false} />
    </div>
  );
}
