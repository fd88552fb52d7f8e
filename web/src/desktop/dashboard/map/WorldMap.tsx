import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { geoMercator, geoPath, type GeoPermissibleObjects } from 'd3-geo';
import { feature } from 'topojson-client';
import type { Topology, GeometryCollection } from 'topojson-specification';
import { useThemeContext } from '../../../boot/themes/ThemeProvider';
import { useWindowVisibility, getWindowVisible } from '../../../shared/hooks/useWindowVisibility';
import type { LocationRecord } from '../../../shared/lib/location';
import { useSubscription } from '../../../shared/SubscriptionProvider';
import { wakeMotion } from '../../../shared/motion';
import type { ConnectionState } from '../types';
import {
  CONNECTED_ZOOM,
  FLIGHT_MS,
  HOME_ZOOM,
  INITIAL_CAMERA,
  anchorOf,
  arcControl,
  clampZoom,
  countryAnchors,
  easeInOut,
  interpolate,
  isSmallMove,
  targetCountry,
  userPosition,
  type Camera,
} from './geometry';
import { useLanguage } from '../../../boot/i18n/LanguageProvider';

export const SHAPES_URL = '/geo/countries-110m.json';

export interface WorldMapProps {
  connectionState: ConnectionState;
  activeLocation: LocationRecord | null;
  availableCountries: string[];
  userCountryCode: string | null;
  proxyIpObtained: boolean;
  proxyCountryCode: string | null;
}

const PALETTE = {
  dark: {
    fill: 'rgba(255, 255, 255, 0.03)',
    outline: 'rgba(255, 255, 255, 0.25)',
    arc: 'rgba(16, 185, 129, 0.6)',
    label: '#fff',
    purpleInner: 'rgba(88, 28, 135, 0.35)',
    purpleMiddle: 'rgba(88, 28, 135, 0.15)',
    tealInner: 'rgba(13, 148, 136, 0.2)',
    tealMiddle: 'rgba(13, 148, 136, 0.08)',
  },
  light: {
    fill: 'rgba(0, 0, 0, 0.03)',
    outline: 'rgba(0, 0, 0, 0.15)',
    arc: 'rgba(16, 185, 129, 0.8)',
    label: '#1f2937',
    purpleInner: 'rgba(139, 92, 246, 0.08)',
    purpleMiddle: 'rgba(139, 92, 246, 0.03)',
    tealInner: 'rgba(16, 185, 129, 0.08)',
    tealMiddle: 'rgba(16, 185, 129, 0.03)',
  },
} as const;

type Point = { x: number; y: number };

/** Time from mount to the first complete drawing, for the page benchmark. */
declare global {
  interface Window {
    __tavrelMapFirstDrawMs__?: number;
  }
}

/** The world with the user's position, the served countries and, while connected, the arc. */
export default function WorldMap(props: WorldMapProps) {
  const { t } = useLanguage();
  const youLabel = t('map_you');
  const { connectionState, activeLocation, availableCountries, userCountryCode, proxyIpObtained, proxyCountryCode } =
    props;
  const { theme, isDark } = useThemeContext();
  const { isVisible } = useWindowVisibility();
  const { groupedNodes } = useSubscription();
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const [shapes, setShapes] = useState<GeoPermissibleObjects[] | null>(null);
  const camera = useRef<Camera>({ ...INITIAL_CAMERA });
  const flight = useRef({ generation: 0, frame: 0 });
  const [rings, setRings] = useState<{ user: Point | null; target: Point | null }>({ user: null, target: null });
  const mountedAt = useRef(performance.now());

  useEffect(() => {
    let live = true;
    fetch(SHAPES_URL)
      .then((r) => r.json())
      .then((topo: Topology) => {
        const fc = feature(topo, topo.objects.countries as GeometryCollection) as unknown as {
          features: GeoPermissibleObjects[];
        };
        if (live) setShapes(fc.features);
      })
      .catch((err) => console.error('[map] world shapes failed to load', err));
    return () => {
      live = false;
    };
  }, []);

  // By content, not by list: every node refresh (the background latency pass reloads the list)
  // brings new arrays with the same countries, and a new set would repaint the whole map.
  const servedKey = (groupedNodes?.countries?.length ? groupedNodes.countries.map((c) => c.code) : availableCountries)
    .map((c) => c.toUpperCase())
    .sort()
    .join(',');
  const served = useMemo(() => new Set(servedKey ? servedKey.split(',') : []), [servedKey]);

  const target = targetCountry(activeLocation, proxyCountryCode);
  const user = userPosition(userCountryCode);
  const colors = theme.colors;

  const draw = useCallback(() => {
    const canvas = canvasRef.current;
    const box = boxRef.current;
    if (!getWindowVisible() || !shapes || !canvas || !box) return;
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    const width = box.clientWidth;
    const height = box.clientHeight;
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.style.width = `${width}px`;
    canvas.style.height = `${height}px`;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);

    const cam = camera.current;
    const projection = geoMercator()
      .scale(100 * clampZoom(cam.zoom))
      .center([cam.centerX, Math.min(cam.centerY + 5, 85)])
      .translate([width / 2, height / 2]);
    const path = geoPath(projection, ctx);
    const p = isDark ? PALETTE.dark : PALETTE.light;
    const hsl = (v: string) => `hsl(${v})`;

    ctx.clearRect(0, 0, width, height);
    const g1 = ctx.createRadialGradient(width * 0.1, height * 0.05, 0, width * 0.1, height * 0.05, width * 0.95);
    g1.addColorStop(0, p.purpleInner);
    g1.addColorStop(0.35, p.purpleMiddle);
    g1.addColorStop(0.65, 'transparent');
    ctx.fillStyle = g1;
    ctx.fillRect(0, 0, width, height);
    const g2 = ctx.createRadialGradient(width * 0.9, height * 0.9, 0, width * 0.9, height * 0.9, width * 0.4);
    g2.addColorStop(0, p.tealInner);
    g2.addColorStop(0.4, p.tealMiddle);
    g2.addColorStop(0.7, 'transparent');
    ctx.fillStyle = g2;
    ctx.fillRect(0, 0, width, height);

    ctx.fillStyle = p.fill;
    ctx.strokeStyle = p.outline;
    ctx.lineWidth = 0.8;
    for (const f of shapes) {
      ctx.beginPath();
      path(f);
      ctx.fill();
      ctx.stroke();
    }

    const project = (pos: readonly [number, number]): Point | null => {
      const xy = projection(pos as [number, number]);
      return xy ? { x: xy[0], y: xy[1] } : null;
    };
    const userXY = project(user);
    const targetAnchor = anchorOf(target);
    const targetXY = targetAnchor ? project(targetAnchor) : null;
    const active = connectionState !== 'disconnected';

    if (active && userXY && targetXY) {
      const [cx, cy] = arcControl([userXY.x, userXY.y], [targetXY.x, targetXY.y]);
      ctx.save();
      ctx.setLineDash([6, 4]);
      ctx.lineWidth = 3;
      ctx.strokeStyle = p.arc;
      ctx.beginPath();
      ctx.moveTo(userXY.x, userXY.y);
      ctx.quadraticCurveTo(cx, cy, targetXY.x, targetXY.y);
      ctx.stroke();
      ctx.restore();
    }

    const disc = (at: Point, r: number, fill: string, outline: boolean) => {
      ctx.beginPath();
      ctx.arc(at.x, at.y, r, 0, Math.PI * 2);
      ctx.fillStyle = fill;
      ctx.fill();
      if (outline) {
        ctx.lineWidth = 2;
        ctx.strokeStyle = hsl(colors.background);
        ctx.stroke();
      }
    };

    if (userXY) {
      disc(userXY, 7, hsl(colors.destructive), true);
      ctx.font = 'bold 16px system-ui, -apple-system, sans-serif';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillStyle = p.label;
      ctx.fillText(youLabel, userXY.x, userXY.y - 13);
    }

    let targetDrawn = false;
    for (const code of Object.keys(countryAnchors)) {
      if (!served.has(code)) continue;
      const xy = project(countryAnchors[code]);
      if (!xy) continue;
      const isTarget = code === target && active;
      if (isTarget) {
        targetDrawn = true;
        const fill = connectionState === 'connecting' ? hsl(colors.muted) : hsl(colors.accent);
        disc(xy, 8, fill, true);
      } else {
        disc(xy, 5, hsl(colors.destructive), false);
      }
    }
    if (!targetDrawn && active && targetXY) disc(targetXY, 8, hsl(colors.accent), true);

    setRings((prev) => {
      const next = { user: userXY, target: active && targetXY ? targetXY : null };
      const same = (a: Point | null, b: Point | null) =>
        a === null || b === null ? a === b : Math.abs(a.x - b.x) < 0.5 && Math.abs(a.y - b.y) < 0.5;
      return same(prev.user, next.user) && same(prev.target, next.target) ? prev : next;
    });
    if (window.__tavrelMapFirstDrawMs__ === undefined)
      window.__tavrelMapFirstDrawMs__ = performance.now() - mountedAt.current;
  }, [shapes, isDark, colors, user[0], user[1], target, connectionState, served, youLabel]); // eslint-disable-line react-hooks/exhaustive-deps

  // Redraw whenever an input changes (and once the window shows again).
  useEffect(() => {
    draw();
  }, [draw, isVisible]);

  const flyTo = useCallback(
    (to: Camera) => {
      cancelAnimationFrame(flight.current.frame);
      const gen = ++flight.current.generation;
      const from = { ...camera.current, zoom: clampZoom(camera.current.zoom) };
      const dest = { ...to, zoom: clampZoom(to.zoom) };
      if (isSmallMove(from, dest)) {
        camera.current = dest;
        draw();
        return;
      }
      const started = performance.now();
      const step = (now: number) => {
        if (gen !== flight.current.generation) return;
        const progress = Math.min(1, (now - started) / FLIGHT_MS);
        if (getWindowVisible()) {
          camera.current = interpolate(from, dest, easeInOut(progress));
          draw();
        }
        if (progress < 1) flight.current.frame = requestAnimationFrame(step);
      };
      flight.current.frame = requestAnimationFrame(step);
    },
    [draw],
  );

  useEffect(() => () => cancelAnimationFrame(flight.current.frame), []);

  const last = useRef({ state: connectionState, proxyIpObtained });
  useEffect(() => {
    const before = last.current;
    last.current = { state: connectionState, proxyIpObtained };
    const targetAnchor = anchorOf(target);
    if (connectionState === 'connected' && proxyIpObtained && !before.proxyIpObtained && targetAnchor) {
      flyTo({ zoom: CONNECTED_ZOOM, centerX: targetAnchor[0], centerY: targetAnchor[1] });
    } else if (connectionState === 'disconnected' && before.state !== 'disconnected') {
      flyTo({ zoom: HOME_ZOOM, centerX: user[0], centerY: user[1] });
      return;
    }
    if (connectionState === 'disconnected') {
      camera.current = { ...camera.current, centerX: user[0], centerY: user[1] };
      draw();
    }
  }, [connectionState, proxyIpObtained, target, user[0], user[1]]); // eslint-disable-line react-hooks/exhaustive-deps

  return (
    <div
      ref={boxRef}
      className="absolute inset-0 overflow-hidden"
      data-testid="world-map"
      data-shapes={shapes ? 'loaded' : 'loading'}
    >
      <canvas ref={canvasRef} className="absolute inset-0" />
      <div
        className="pointer-events-none absolute inset-0"
        style={{
          background: `linear-gradient(to bottom, hsl(${colors.background} / 0.2), transparent 30%, transparent 70%, hsl(${colors.background} / 0.2))`,
        }}
      />
      {rings.user && <Ring at={rings.user} color="red" />}
      {connectionState === 'connected' && rings.target && <Ring at={rings.target} color="green" />}
    </div>
  );
}

function Ring({ at, color }: { at: Point; color: 'red' | 'green' }) {
  // A ring that appears pulses for a few seconds, then rests.
  useEffect(wakeMotion, []);
  return (
    <div
      className={`pointer-events-none absolute animate-pulse-ring pulse-ring-${color}`}
      style={{ width: 120, height: 120, left: at.x - 60, top: at.y - 60 }}
      data-testid={`ring-${color}`}
    />
  );
}
