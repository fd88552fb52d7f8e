import { Suspense, lazy } from 'react';
import type { User } from '../shared/lib/records';
import { SubscriptionProvider } from '../shared/SubscriptionProvider';
import { useMobileConnection, type MobileTimings } from './useMobileConnection';

const CompactDashboard = lazy(() => import('../desktop/compact/CompactDashboard'));

export interface MobileSignedInProps {
  user: User | null;
  onLogout(): void;
  /** Waits of the connect flow (tests shorten them). */
  timings?: MobileTimings;
}

/** The phone's signed-in view: the compact dashboard driven by the phone's own connection logic. */
export function MobileSignedIn({ user, onLogout, timings }: MobileSignedInProps) {
  const conn = useMobileConnection(timings);
  const logout = () => {
    conn.reset();
    onLogout();
  };
  return (
    <SubscriptionProvider>
      <Suspense fallback={null}>
        <CompactDashboard
          user={user}
          connectionState={conn.connectionState}
          activeLocation={conn.activeLocation}
          activeNode={conn.activeNode}
          connectionTime={conn.connectionTime}
          realIp={conn.realIp}
          proxyIp={conn.proxyIp}
          proxyIpObtained={!!conn.proxyIp}
          onConnect={(location, node) => void conn.connect(location, node)}
          onDisconnect={() => void conn.disconnect()}
          onLogout={logout}
          onViewChange={() => {}}
        />
      </Suspense>
    </SubscriptionProvider>
  );
}
