import { LANGUAGES, languageChoices } from '../../../boot/i18n/languages';
import type { TextKey } from '../../../boot/i18n/texts';
import type { PanelView } from '../../views';

/** The languages the settings panel offers: all ten, with Traditional Chinese under the same flag
 * sign as Simplified. */
export const settingsLanguageOptions = languageChoices(LANGUAGES, { 'zh-TW': '🇨🇳' });

export type AccountTileAction = { view: PanelView } | { support: true };

/** The account services grid, three per line, in this order. */
export const accountServiceTiles: ReadonlyArray<{ id: string; label: TextKey; action: AccountTileAction }> = [
  { id: 'shop', label: 'tile_shop', action: { view: 'shop' } },
  { id: 'traffic-log', label: 'tile_traffic_log', action: { view: 'traffic-log' } },
  { id: 'orders', label: 'tile_orders', action: { view: 'orders' } },
  { id: 'support', label: 'tile_support', action: { support: true } },
  { id: 'invite', label: 'tile_invite', action: { view: 'invite' } },
  { id: 'notices', label: 'tile_notices', action: { view: 'notices' } },
];

/** Usage bar fill in percent: 0 without an account or a total, never above 100. */
export function usagePercent(used: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, (used / total) * 100);
}
