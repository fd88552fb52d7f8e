import { LANGUAGES, languageChoices } from '../../../boot/i18n/languages';
import type { PanelView } from '../../views';

/** The languages the settings panel offers: all ten, with Traditional Chinese under the same flag
 * sign as Simplified. */
export const settingsLanguageOptions = languageChoices(LANGUAGES, { 'zh-TW': '🇨🇳' });

export type AccountTileAction = { view: PanelView } | { support: true };

/** The account services grid, three per line, in this order. */
export const accountServiceTiles: ReadonlyArray<{ id: string; label: string; action: AccountTileAction }> = [
  { id: 'shop', label: '购买套餐', action: { view: 'shop' } },
  { id: 'traffic-log', label: '流量记录', action: { view: 'traffic-log' } },
  { id: 'orders', label: '我的订单', action: { view: 'orders' } },
  { id: 'support', label: '在线客服', action: { support: true } },
  { id: 'invite', label: '我的邀请', action: { view: 'invite' } },
  { id: 'notices', label: '公告通知', action: { view: 'notices' } },
];

/** Usage bar fill in percent: 0 without an account or a total, never above 100. */
export function usagePercent(used: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, (used / total) * 100);
}
