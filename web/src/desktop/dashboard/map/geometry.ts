// Numbers of the world map that do not need a canvas: where countries sit, how the camera moves.

export const countryAnchors: Readonly<Record<string, readonly [number, number]>> = {
  CN: [116.4074, 39.9042],
  HK: [114.1694, 22.3193],
  TW: [121.5654, 25.033],
  JP: [139.6917, 35.6895],
  KR: [126.978, 37.5665],
  SG: [103.8198, 1.3521],
  MY: [101.6869, 3.139],
  TH: [100.5018, 13.7563],
  VN: [105.8342, 21.0278],
  ID: [106.8456, -6.2088],
  PH: [120.9842, 14.5995],
  IN: [77.1025, 28.7041],
  GB: [-0.1276, 51.5074],
  DE: [13.405, 52.52],
  FR: [2.3522, 48.8566],
  NL: [4.9041, 52.3676],
  RU: [37.6173, 55.7558],
  TR: [28.9784, 41.0082],
  US: [-77.0369, 38.9072],
  CA: [-75.6972, 45.4215],
  BR: [-43.1729, -22.9068],
  AR: [-58.3816, -34.6037],
  AU: [151.2093, -33.8688],
};

export const defaultMapCenter: readonly [number, number] = [121.5, 25];

export interface Camera {
  zoom: number;
  centerX: number;
  centerY: number;
}

export const INITIAL_CAMERA: Camera = { zoom: 4, centerX: 121.5, centerY: 25 };
export const FLIGHT_MS = 800;
export const CONNECTED_ZOOM = 7;
export const HOME_ZOOM = 4;

export function clampZoom(z: number): number {
  if (!Number.isFinite(z)) return 4;
  return Math.min(10, Math.max(2, z));
}

export function anchorOf(code: string | null | undefined): readonly [number, number] | null {
  if (!code) return null;
  return countryAnchors[code.toUpperCase()] ?? null;
}

export function userPosition(userCountryCode: string | null | undefined): readonly [number, number] {
  return anchorOf(userCountryCode) ?? defaultMapCenter;
}

/** The country the map points at: the chosen country, else where the proxy address is, else none. */
export function targetCountry(
  location: { id: string } | null | undefined,
  proxyCountryCode: string | null | undefined,
): string | null {
  if (location && location.id.toUpperCase() !== 'AUTO') return location.id.toUpperCase();
  if (proxyCountryCode) return proxyCountryCode.toUpperCase();
  return null;
}

/** Whether a flight is worth animating, or the camera can simply be set. */
export function isSmallMove(from: Camera, to: Camera): boolean {
  return (
    Math.abs(clampZoom(from.zoom) - to.zoom) <= 0.5 &&
    Math.abs(from.centerX - to.centerX) + Math.abs(from.centerY - to.centerY) <= 1
  );
}

export function easeInOut(p: number): number {
  return p < 0.5 ? 2 * p * p : 1 - Math.pow(-2 * p + 2, 2) / 2;
}

export function interpolate(from: Camera, to: Camera, progress: number): Camera {
  return {
    zoom: clampZoom(from.zoom + (to.zoom - from.zoom) * progress),
    centerX: from.centerX + (to.centerX - from.centerX) * progress,
    centerY: from.centerY + (to.centerY - from.centerY) * progress,
  };
}

/** Control point of the arc: the midpoint raised by 0.3 of the distance, at most 80 px. */
export function arcControl(a: readonly [number, number], b: readonly [number, number]): [number, number] {
  const mx = (a[0] + b[0]) / 2;
  const my = (a[1] + b[1]) / 2;
  const dist = Math.hypot(b[0] - a[0], b[1] - a[1]);
  return [mx, my - Math.min(dist * 0.3, 80)];
}
