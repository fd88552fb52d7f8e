import type { User } from '../shared/lib/records';

// The signed-in desktop screen shows the dashboard, or one overlay panel over its middle column.
export const PANEL_VIEWS = [
  'settings',
  'connections',
  'rules',
  'shop',
  'orders',
  'traffic-log',
  'invite',
  'notices',
] as const;

export type PanelView = (typeof PANEL_VIEWS)[number];
export type ViewName = 'dashboard' | PanelView;

/** What every overlay panel is handed; a panel uses what it needs. */
export interface PanelProps {
  onClose(): void;
  /** Same view again closes it; another view replaces the panel. */
  viewToggle(view: ViewName): void;
  user: User | null;
  onLogout(): void;
}
