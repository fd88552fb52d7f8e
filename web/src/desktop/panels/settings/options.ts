import type { Language } from '../../../boot/i18n/languages';
import type { PanelView } from '../../views';

/** The languages the settings panel offers, with their own names and flag signs. */
export const settingsLanguageOptions: ReadonlyArray<{ code: Language; label: string; flag: string }> = [
  { code: 'en', label: 'English', flag: '🇺🇸' },
  { code: 'zh-CN', label: '中文 (简体)', flag: '🇨🇳' },
  { code: 'zh-TW', label: '中文 (繁體)', flag: '🇨🇳' },
  { code: 'jp', label: '日本語', flag: '🇯🇵' },
  { code: 'nl', label: 'Nederlands', flag: '🇳🇱' },
  { code: 'de', label: 'Deutsch', flag: '🇩🇪' },
  { code: 'fr', label: 'Français', flag: '🇫🇷' },
  { code: 'es', label: 'Español', flag: '🇪🇸' },
  { code: 'pt', label: 'Português', flag: '🇵🇹' },
  { code: 'ru', label: 'Русский', flag: '🇷🇺' },
];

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
