import type { User } from '../../shared/lib/records';
import type { IpInfo, LocationRecord } from '../../shared/lib/location';
import type { NodeRecord } from '../../shared/SubscriptionProvider';
import type { ViewName } from '../views';

/** Where the desktop client's connection stands. */
export type ConnectionState = 'disconnected' | 'connecting' | 'connected';

/** The automatic choice: the core's own automatic group picks the server. */
export const AUTO_LOCATION: LocationRecord = Object.freeze({ id: 'auto', country: 'Auto', flagCode: '⚡' });

/** Starts a connection. No location means the automatic choice; no node lets the core choose. */
export type ConnectFn = (location?: LocationRecord | null, node?: NodeRecord | null) => Promise<void>;

/** Ends the connection, or abandons a connect that is still running (it then never switches the
 *  system proxy on). */
export type DisconnectFn = () => Promise<void>;

/**
 * The connection state and operations the dashboard owns. The desktop frame and the compact
 * dashboard both render from this one record, so switching between them keeps the connection.
 */
export interface ConnectionControls {
  state: ConnectionState;
  /** The chosen location, or null when none (disconnected). */
  location: LocationRecord | null;
  /** The chosen node, or null for the automatic choice. */
  node: NodeRecord | null;
  /** Country codes of the grouped node data, in their given order. */
  availableCountries: string[];
  /** The real address's country code (the user's own country), when known. */
  userCountryCode: string | null;
  /** Whether the address seen through the proxy is known yet. */
  proxyIpObtained: boolean;
  /** When the state last became "connected" (Date.now()), null otherwise; see useElapsedSeconds. */
  connectedAt: number | null;
  realIp: IpInfo | null;
  proxyIp: IpInfo | null;
  connect: ConnectFn;
  disconnect: DisconnectFn;
}

/** What the dashboard hands the compact dashboard: the connection plus the screen's navigation. */
export interface CompactDashboardProps extends ConnectionControls {
  user: User | null;
  onLogout(): void;
  viewToggle(view: ViewName): void;
  /** The current view, so the compact screen can show the same panel after a resize. */
  currentView?: ViewName;
}

/** Hours, minutes and seconds, each at least two digits, joined by ":". */
export function formatConnectionTime(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}
