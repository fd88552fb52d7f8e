import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { Loader2 } from 'lucide-react';
import type { User } from '../../shared/lib/records';
import { useIsMobile } from '../../shared/hooks/useIsMobile';
import { TitleBar } from '../../shared/components/TitleBar';
import { useSubscription } from '../../shared/SubscriptionProvider';
import { shopRequests } from '../../shared/lib/shopRequests';
import { PANELS } from '../panels';
import type { ViewName } from '../views';
import { ConnectionCard } from './ConnectionCard';
import { NodeListSidebar } from './NodeListSidebar';
import { SideRail } from './SideRail';
import { StatusStrip } from './StatusStrip';
import { useConnection } from './useConnection';
import { useEscape } from '../../shared/hooks/useEscape';
import { ToastZone } from '../../shared/toast/ToastProvider';

// Heavy pieces are fetched on first use, so the dashboard's first paint does not wait for them.
const WorldMap = lazy(() => import('./map/WorldMap'));
const PanelOverlay = lazy(() => import('./PanelOverlay'));
const CompactDashboard = lazy(() => import('../compact/CompactDashboard'));

export interface DashboardProps {
  user: User | null;
  onLogout(): void;
}

function Spinner() {
  return (
    <div className="flex h-full w-full items-center justify-center">
      <Loader2 className="h-6 w-6 animate-spin text-muted-foreground" />
    </div>
  );
}

/** The signed-in desktop screen: node list, map with the connection card, side rail, panels. */
export default function Dashboard({ user, onLogout }: DashboardProps) {
  const [view, setView] = useState<ViewName>('dashboard');
  const compact = useIsMobile();
  const { groupedNodes } = useSubscription();
  const connection = useConnection(groupedNodes);
  // A message's "go to shop" opens the shop panel (the compact screen opens its own shop tab).
  useEffect(() => (compact ? undefined : shopRequests.subscribe(() => setView('shop'))), [compact]);

  const viewToggle = useCallback((next: ViewName) => setView((cur) => (cur === next ? 'dashboard' : next)), []);
  const closePanel = useCallback(() => setView('dashboard'), []);
  useEscape(closePanel, view !== 'dashboard');
  // The animation code is fetched the first time a panel opens, then kept for the closing motion.
  const overlayUsed = useRef(false);

  if (compact) {
    return (
      <Suspense fallback={<Spinner />}>
        <CompactDashboard {...connection} user={user} onLogout={onLogout} viewToggle={viewToggle} currentView={view} />
      </Suspense>
    );
  }

  const Panel = view === 'dashboard' ? null : PANELS[view];
  if (Panel) overlayUsed.current = true;
  // "Change server" takes the user to the node list's search.
  const changeServer = () => document.querySelector<HTMLInputElement>('[data-testid="node-search"]')?.focus();

  return (
    <div className="relative flex h-full min-h-0 w-full flex-1 select-none" data-testid="dashboard" data-view={view}>
      {/* With a panel open, its own header (a drag region too) takes the clicks under the title bar's strip. */}
      <TitleBar
        className={`absolute top-0 left-0 z-30 ${view !== 'dashboard' ? 'pointer-events-none [&_button]:pointer-events-auto' : ''}`}
        currentView={view}
        onClosePanel={closePanel}
      />
      <NodeListSidebar connect={connection.connect} viewToggle={viewToggle} />

      <section className="relative flex min-w-0 flex-1 flex-col overflow-hidden">
        <div className="relative min-h-0 flex-1">
          <Suspense fallback={<Spinner />}>
            <WorldMap
              connectionState={connection.state}
              activeLocation={connection.location}
              availableCountries={connection.availableCountries}
              userCountryCode={connection.userCountryCode}
              proxyIpObtained={connection.proxyIpObtained}
              proxyCountryCode={connection.proxyIp?.countryCode || null}
            />
          </Suspense>
          <div className="pointer-events-none absolute inset-0 flex flex-col items-center pt-10">
            <div className="pointer-events-auto">
              <ConnectionCard {...connection} onChangeServer={changeServer} />
            </div>
            {/* Messages stand on the map under the card, never over its Connect; an open panel
                covers the map, so there they keep to the window's corner. */}
            {view === 'dashboard' && <ToastZone className="min-h-0 w-full flex-1 items-end overflow-hidden p-4" />}
          </div>
        </div>
        <StatusStrip {...connection} />

        {overlayUsed.current && (
          <Suspense fallback={null}>
            <PanelOverlay viewKey={Panel ? view : null}>
              {Panel && (
                <Suspense fallback={<Spinner />}>
                  <Panel onClose={closePanel} viewToggle={viewToggle} user={user} onLogout={onLogout} />
                </Suspense>
              )}
            </PanelOverlay>
          </Suspense>
        )}
      </section>

      <SideRail view={view} viewToggle={viewToggle} user={user} />
    </div>
  );
}
