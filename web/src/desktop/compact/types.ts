import type { LocationRecord } from '../../shared/lib/location';
import type { NodeRecord } from '../../shared/SubscriptionProvider';
import type { CompactDashboardProps as DashboardHandOver } from '../dashboard/types';

export type { ConnectionState } from '../dashboard/types';

/**
 * What the compact dashboard is handed: the connection record and navigation of the screen that
 * owns the connection (the desktop dashboard, or the phone's root), plus an optional report of the
 * server the user picks before it connects.
 */
export interface CompactDashboardProps extends DashboardHandOver {
  onLocationChange?(location: LocationRecord | null, node: NodeRecord | null): void;
}
