import type { IpInfo, LocationRecord } from '../../shared/lib/location';
import type { User } from '../../shared/lib/records';
import type { NodeRecord } from '../../shared/SubscriptionProvider';

export type ConnectionState = 'disconnected' | 'connecting' | 'connected';

/** What the compact dashboard is handed by the screen that owns the connection. */
export interface CompactDashboardProps {
  user: User | null;
  connectionState: ConnectionState;
  activeLocation: LocationRecord | null;
  activeNode: NodeRecord | null;
  availableCountries?: string[];
  userCountryCode?: string | null;
  proxyIpObtained?: boolean;
  connectionTime: number;
  realIp: IpInfo | null;
  proxyIp: IpInfo | null;
  onConnect(location: LocationRecord | null, node: NodeRecord | null): void;
  onDisconnect(): void;
  onLogout(): void;
  onViewChange?(view: string): void;
  onLocationChange?(location: LocationRecord | null, node: NodeRecord | null): void;
  onRefreshSubscription?(): void;
}
