import { Suspense, lazy } from 'react';
import type { User } from '../shared/lib/records';
import type { useMobileConnection } from './useMobileConnection';

const CompactDashboard = lazy(() => import('../desktop/compact/CompactDashboard'));

export interface MobileSignedInProps {
  user: User | null;
  onLogout(): void;
  connection: ReturnType<typeof useMobileConnection>;
}

const ignoreViewChange = () => {};

/** The phone's signed-in view: the compact dashboard driven by the phone's own connection logic. */
export function MobileSignedIn({ user, onLogout, connection: conn }: MobileSignedInProps) {
  return (
    <Suspense fallback={null}>
      <CompactDashboard
        user={user}
        state={conn.connectionState}
        location={conn.activeLocation}
        node={conn.activeNode}
        // The phone passes no country list and no own country: the map draws without them.
        availableCountries={[]}
        userCountryCode={null}
        proxyIpObtained={!!conn.proxyIp}
        connectedAt={conn.connectedAt}
        realIp={conn.realIp}
        proxyIp={conn.proxyIp}
        connect={conn.connect}
        disconnect={conn.disconnect}
        onLogout={onLogout}
        viewToggle={ignoreViewChange}
      />
    </Suspense>
  );
}
