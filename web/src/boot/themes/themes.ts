// The twenty colour themes. Every screen colours itself only through the 22 CSS custom properties
// written from the current theme, so changing the theme recolours the whole page at once.
//
// Colours are HSL triplets without the hsl() wrapper ("252 20% 11%"), so that the style sheet can
// add an alpha (hsl(var(--primary) / .8)); the two gradient colours are plain hex colours.

import { DEFAULT_THEME_COLORS as SAKURA_PINK, type Theme, type ThemeColors, type ThemeType } from './themeCore.ts';

// The page's boot needs only what themeCore.ts holds (and the stored theme's colours, cached by
// the provider); this table is a script of its own, fetched when the theme changes or a screen
// lists the themes.
export * from './themeCore.ts';

// ---------------------------------------------------------------------------------------------
// Deriving a full palette from a theme's few defining colours.

interface Hsl {
  h: number;
  s: number;
  l: number;
}

export function parseHsl(text: string): Hsl {
  const m = /^\s*(-?[\d.]+)\s+([\d.]+)%\s+([\d.]+)%\s*$/.exec(text);
  if (!m) throw new Error(`not an HSL triplet: ${text}`);
  return { h: Number(m[1]), s: Number(m[2]), l: Number(m[3]) };
}

const hsl = (h: number, s: number, l: number) =>
  `${h} ${Math.max(0, Math.min(100, s))}% ${Math.max(0, Math.min(100, l))}%`;

/** WCAG relative luminance of an HSL colour. */
export function luminance({ h, s, l }: Hsl): number {
  const S = s / 100;
  const L = l / 100;
  const a = S * Math.min(L, 1 - L);
  const f = (n: number) => {
    const k = (n + h / 30) % 12;
    return L - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
  };
  const lin = (c: number) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(f(0)) + 0.7152 * lin(f(8)) + 0.0722 * lin(f(4));
}

/** WCAG contrast ratio of two colours given as HSL triplets. */
export function contrastRatio(a: string, b: string): number {
  const x = luminance(parseHsl(a));
  const y = luminance(parseHsl(b));
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

/** Least contrast of text on a filled colour (buttons, chips). */
export const MIN_TEXT_ON_FILL_CONTRAST = 3;

/** Text colour on a filled colour: white while it stays readable on the fill, else the dark text. */
function textOn(fill: string, dark: string): string {
  return contrastRatio(fill, '0 0% 100%') >= MIN_TEXT_ON_FILL_CONTRAST ? '0 0% 100%' : dark;
}

interface ThemeSeed {
  id: string;
  name: string;
  description: string;
  type: ThemeType;
  background: string;
  primary: string;
  accent: string;
  gradientPrimary: string;
  gradientAccent: string;
}

/**
 * The palette of a theme given only its defining colours: card and popover equal to or a step
 * lighter than the background, secondary and border as steps of the background's hue,
 * foregrounds light on dark themes and dark on light themes.
 */
export function deriveColors(seed: ThemeSeed): ThemeColors {
  const bg = parseHsl(seed.background);
  const { h, s, l } = bg;
  let c: Omit<ThemeColors, 'cardForeground' | 'popoverForeground' | 'secondaryForeground' | 'muted' | 'input' | 'ring'>;
  if (seed.type === 'dark') {
    const fg = hsl(h, Math.min(s, 30), 96);
    c = {
      background: seed.background,
      foreground: fg,
      card: hsl(h, s, l + 3),
      popover: hsl(h, s, l + 3),
      primary: seed.primary,
      primaryForeground: textOn(seed.primary, seed.background),
      secondary: hsl(h, s - 5, l + 9),
      mutedForeground: hsl(h, s === 0 ? 0 : 10, 65),
      accent: seed.accent,
      accentForeground: textOn(seed.accent, seed.background),
      destructive: '0 84% 60%',
      destructiveForeground: fg,
      border: hsl(h, s - 5, l + 14),
      warning: '38 92% 50%',
      gradientPrimary: seed.gradientPrimary,
      gradientAccent: seed.gradientAccent,
    };
  } else {
    const fg = hsl(h, s === 0 ? 0 : 20, 15);
    c = {
      background: seed.background,
      foreground: fg,
      card: hsl(h, s, l - 2),
      popover: seed.background,
      primary: seed.primary,
      primaryForeground: textOn(seed.primary, fg),
      secondary: hsl(h, Math.min(s, 25), 90),
      mutedForeground: hsl(h, s === 0 ? 0 : 15, 45),
      accent: seed.accent,
      accentForeground: textOn(seed.accent, fg),
      destructive: '0 80% 55%',
      destructiveForeground: '0 0% 100%',
      border: hsl(h, Math.min(s, 25), 85),
      warning: '38 90% 50%',
      gradientPrimary: seed.gradientPrimary,
      gradientAccent: seed.gradientAccent,
    };
  }
  return complete(c);
}

/** Fills in the colours that every theme ties to another one. */
function complete(
  c: Omit<ThemeColors, 'cardForeground' | 'popoverForeground' | 'secondaryForeground' | 'muted' | 'input' | 'ring'>,
): ThemeColors {
  return {
    background: c.background,
    foreground: c.foreground,
    card: c.card,
    cardForeground: c.foreground,
    popover: c.popover,
    popoverForeground: c.foreground,
    primary: c.primary,
    primaryForeground: c.primaryForeground,
    secondary: c.secondary,
    secondaryForeground: c.foreground,
    muted: c.secondary,
    mutedForeground: c.mutedForeground,
    accent: c.accent,
    accentForeground: c.accentForeground,
    destructive: c.destructive,
    destructiveForeground: c.destructiveForeground,
    border: c.border,
    input: c.border,
    ring: c.primary,
    warning: c.warning,
    gradientPrimary: c.gradientPrimary,
    gradientAccent: c.gradientAccent,
  };
}

const seed = (
  id: string,
  name: string,
  type: ThemeType,
  description: string,
  background: string,
  primary: string,
  accent: string,
  gradientPrimary: string,
  gradientAccent: string,
): ThemeSeed => ({ id, name, type, description, background, primary, accent, gradientPrimary, gradientAccent });

function fromSeed(s: ThemeSeed, colors?: ThemeColors): Theme {
  return { id: s.id, name: s.name, description: s.description, type: s.type, colors: colors ?? deriveColors(s) };
}

// The four themes whose every colour is fixed by design.
const DUSK_PURPLE = complete({
  background: '252 20% 11%',
  foreground: '210 40% 98%',
  card: '252 20% 11%',
  popover: '252 20% 11%',
  primary: '255 60% 65%',
  primaryForeground: '210 40% 98%',
  secondary: '252 15% 20%',
  mutedForeground: '240 5% 65%',
  accent: '150 80% 40%',
  accentForeground: '210 40% 98%',
  destructive: '0 84% 60%',
  destructiveForeground: '210 40% 98%',
  border: '252 15% 25%',
  warning: '38 92% 50%',
  gradientPrimary: '#8b5cf6',
  gradientAccent: '#10b981',
});

const PURE_WHITE = complete({
  background: '0 0% 100%',
  foreground: '240 10% 10%',
  card: '0 0% 98%',
  popover: '0 0% 100%',
  primary: '255 60% 55%',
  primaryForeground: '0 0% 100%',
  secondary: '240 5% 92%',
  mutedForeground: '240 5% 45%',
  accent: '150 80% 35%',
  accentForeground: '0 0% 100%',
  destructive: '0 85% 55%',
  destructiveForeground: '0 0% 100%',
  border: '240 5% 88%',
  warning: '38 92% 50%',
  gradientPrimary: '#8b5cf6',
  gradientAccent: '#10b981',
});

const OLED_BLACK = complete({
  background: '0 0% 0%',
  foreground: '0 0% 95%',
  card: '0 0% 5%',
  popover: '0 0% 5%',
  primary: '210 100% 55%',
  primaryForeground: '0 0% 100%',
  secondary: '0 0% 12%',
  mutedForeground: '0 0% 55%',
  accent: '150 85% 45%',
  accentForeground: '0 0% 100%',
  destructive: '0 85% 55%',
  destructiveForeground: '0 0% 100%',
  border: '0 0% 18%',
  warning: '38 90% 50%',
  gradientPrimary: '#3b82f6',
  gradientAccent: '#22c55e',
});

export const THEMES: readonly Theme[] = Object.freeze([
  fromSeed(
    seed(
      'dusk-purple',
      'Dusk Purple',
      'dark',
      '深邃紫黑，专业VPN风格',
      '252 20% 11%',
      '255 60% 65%',
      '150 80% 40%',
      '#8b5cf6',
      '#10b981',
    ),
    DUSK_PURPLE,
  ),
  fromSeed(
    seed(
      'cyberpunk',
      'Cyberpunk',
      'dark',
      '霓虹粉紫，未来科技感',
      '270 30% 8%',
      '320 100% 60%',
      '180 100% 50%',
      '#ff0080',
      '#00ffff',
    ),
  ),
  fromSeed(
    seed(
      'ocean-deep',
      'Ocean Deep',
      'dark',
      '深海蓝调，沉稳专业',
      '220 35% 10%',
      '200 100% 50%',
      '160 84% 45%',
      '#0099ff',
      '#00d9a5',
    ),
  ),
  fromSeed(
    seed(
      'forest-night',
      'Forest Night',
      'dark',
      '森林暗绿，自然宁静',
      '150 20% 10%',
      '140 70% 45%',
      '80 75% 50%',
      '#22c55e',
      '#a3e635',
    ),
  ),
  fromSeed(
    seed(
      'volcanic',
      'Volcanic',
      'dark',
      '熔岩红橙，热情活力',
      '15 25% 9%',
      '15 100% 55%',
      '45 100% 55%',
      '#f97316',
      '#fbbf24',
    ),
  ),
  fromSeed(
    seed(
      'midnight-gold',
      'Midnight Gold',
      'dark',
      '奢华金黑，高端商务',
      '40 15% 8%',
      '45 90% 55%',
      '35 100% 50%',
      '#eab308',
      '#f59e0b',
    ),
  ),
  fromSeed(
    seed(
      'starry-indigo',
      'Starry Indigo',
      'dark',
      '星空靛蓝，神秘优雅',
      '235 30% 10%',
      '235 85% 65%',
      '280 85% 65%',
      '#6366f1',
      '#a855f7',
    ),
  ),
  fromSeed(
    seed(
      'rose-gold',
      'Rose Gold',
      'dark',
      '玫瑰金粉，温柔典雅',
      '340 20% 10%',
      '340 80% 65%',
      '25 80% 55%',
      '#f472b6',
      '#fb923c',
    ),
  ),
  fromSeed(
    seed(
      'aurora-green',
      'Aurora Green',
      'dark',
      '极光绿幻，梦幻科技',
      '180 25% 8%',
      '165 85% 45%',
      '195 95% 50%',
      '#14b8a6',
      '#0ea5e9',
    ),
  ),
  fromSeed(
    seed(
      'night-violet',
      'Night Violet',
      'dark',
      '深紫幽暗，神秘高贵',
      '280 30% 9%',
      '280 85% 60%',
      '200 90% 55%',
      '#a855f7',
      '#3b82f6',
    ),
  ),
  fromSeed(
    seed(
      'pure-white',
      'Pure White',
      'light',
      '纯净白底，清爽简约',
      '0 0% 100%',
      '255 60% 55%',
      '150 80% 35%',
      '#8b5cf6',
      '#10b981',
    ),
    PURE_WHITE,
  ),
  fromSeed(
    seed(
      'mint-fresh',
      'Mint Fresh',
      'light',
      '薄荷清新，活力健康',
      '150 30% 98%',
      '160 85% 40%',
      '200 80% 50%',
      '#10b981',
      '#0ea5e9',
    ),
  ),
  fromSeed(
    seed(
      'warm-orange',
      'Warm Orange',
      'light',
      '暖阳橙调，温暖活力',
      '40 40% 98%',
      '25 95% 55%',
      '45 100% 50%',
      '#f97316',
      '#eab308',
    ),
  ),
  fromSeed(
    seed(
      'sky-blue',
      'Sky Blue',
      'light',
      '天空湛蓝，开阔明朗',
      '200 30% 98%',
      '200 95% 50%',
      '160 80% 40%',
      '#0ea5e9',
      '#14b8a6',
    ),
  ),
  fromSeed(
    seed(
      'sakura-pink',
      'Sakura Pink',
      'light',
      '樱花粉嫩，甜美可爱',
      '340 35% 98%',
      '340 85% 60%',
      '280 75% 60%',
      '#ec4899',
      '#a855f7',
    ),
    SAKURA_PINK,
  ),
  fromSeed(
    seed(
      'lavender',
      'Lavender',
      'light',
      '薰衣草紫，优雅浪漫',
      '260 30% 98%',
      '260 80% 60%',
      '200 85% 55%',
      '#8b5cf6',
      '#0ea5e9',
    ),
  ),
  fromSeed(
    seed(
      'coffee-brown',
      'Coffee Brown',
      'light',
      '咖啡棕调，沉稳内敛',
      '30 25% 97%',
      '25 60% 45%',
      '45 85% 50%',
      '#a16207',
      '#ca8a04',
    ),
  ),
  fromSeed(
    seed(
      'lemon-yellow',
      'Lemon Yellow',
      'light',
      '柠檬黄绿，活力清新',
      '60 40% 98%',
      '80 75% 45%',
      '160 75% 40%',
      '#84cc16',
      '#22c55e',
    ),
  ),
  fromSeed(
    seed(
      'minimal-gray',
      'Minimal Gray',
      'light',
      '极简灰调，专注高效',
      '0 0% 98%',
      '0 0% 20%',
      '210 75% 55%',
      '#374151',
      '#3b82f6',
    ),
  ),
  fromSeed(
    seed(
      'oled-black',
      'OLED Black',
      'dark',
      'OLED纯黑，省电护眼',
      '0 0% 0%',
      '210 100% 55%',
      '150 85% 45%',
      '#3b82f6',
      '#22c55e',
    ),
    OLED_BLACK,
  ),
]);
