import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import type { PanelProps, PanelView } from '../views';

// Each panel's code is fetched the first time it opens.
export const PANELS: Record<PanelView, LazyExoticComponent<ComponentType<PanelProps>>> = {
  settings: lazy(() => import('./SettingsPanel')),
  connections: lazy(() => import('./ConnectionsPanel')),
  rules: lazy(() => import('./RulesPanel')),
  shop: lazy(() => import('./ShopPanel')),
  orders: lazy(() => import('./OrdersPanel')),
  'traffic-log': lazy(() => import('./TrafficLogPanel')),
  invite: lazy(() => import('./InvitePanel')),
  notices: lazy(() => import('./NoticesPanel')),
};
