import { Suspense, lazy, useEffect, useState } from 'react';
import { Globe, Home, Settings, ShoppingCart } from 'lucide-react';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import type { LocationRecord } from '../../shared/lib/location';
import { shopRequests } from '../../shared/lib/shopRequests';
import type { NodeRecord } from '../../shared/SubscriptionProvider';
import { PANELS } from '../panels';
import { PANEL_VIEWS, type ViewName } from '../views';
import type { TextKey } from '../../boot/i18n/texts';
import { CompactSettings } from './CompactSettings';
import { ConnectionHeader, QuickConnectCard, UsageCard } from './HomeTab';
import { ServersTab } from './ServersTab';
import { SupportPanel } from '../../shared/remoteConfig/SupportPanel';
import type { CompactDashboardProps } from './types';
import { ToastZone } from '../../shared/toast/ToastProvider';

export type { CompactDashboardProps } from './types';

const ConnectionDetailsPanel = lazy(() => import('./ConnectionDetailsPanel'));
const WorldMap = lazy(() => import('../dashboard/map/WorldMap'));
const CompactShop = lazy(() => import('./CompactShop'));

function isViewName(v: string): v is ViewName {
  return v === 'dashboard' || (PANEL_VIEWS as readonly string[]).includes(v);
}

type Tab = 'home' | 'countries' | 'shop' | 'settings';
type Overlay = 'orders' | 'invite' | 'notices' | 'traffic-log' | 'support' | 'connection-details' | null;
const PANEL_OVERLAYS = ['orders', 'invite', 'notices', 'traffic-log'] as const;
type PanelOverlay = (typeof PANEL_OVERLAYS)[number];

const TABS: Array<{ id: Tab; key: TextKey; Icon: typeof Home }> = [
  { id: 'home', key: 'nav_home', Icon: Home },
  { id: 'countries', key: 'nav_nodes', Icon: Globe },
  { id: 'shop', key: 'nav_shop', Icon: ShoppingCart },
  { id: 'settings', key: 'nav_settings', Icon: Settings },
];

/** The signed-in screen for narrow windows and phones: tabs, account overlays and the details sheet. */
export default function CompactDashboard(props: CompactDashboardProps) {
  const { user, onLogout, viewToggle, onLocationChange } = props;
  const { state: connectionState, location: activeLocation, node: activeNode } = props;
  const onConnect = (location: LocationRecord | null, node: NodeRecord | null) => void props.connect(location, node);
  const onDisconnect = () => void props.disconnect();
  const { t } = useLanguage();
  // A window that narrows with a panel open shows the same thing here.
  const [tab, setTab] = useState<Tab>(() =>
    props.currentView === 'shop' ? 'shop' : props.currentView === 'settings' ? 'settings' : 'home',
  );
  const [overlay, setOverlay] = useState<Overlay>(() =>
    (PANEL_OVERLAYS as readonly string[]).includes(props.currentView ?? '')
      ? (props.currentView as PanelOverlay)
      : null,
  );
  useEffect(() => shopRequests.subscribe(() => setTab('shop')), []);
  const [chosenLocation, setChosenLocation] = useState<LocationRecord | null>(activeLocation ?? null);
  const [chosenNode, setChosenNode] = useState<NodeRecord | null>(activeNode ?? null);
  const [fastest, setFastest] = useState(!activeLocation);
  const [supportUsed, setSupportUsed] = useState(false);
  if (overlay === 'support' && !supportUsed) setSupportUsed(true);

  const connected = connectionState === 'connected';
  const cardLocation = connected ? activeLocation : chosenLocation;
  const cardNode = connected ? activeNode : chosenNode;

  const quickConnect = () => {
    onConnect(chosenLocation, chosenNode);
    setTab('home');
  };
  const chooseServer = (location: LocationRecord, node: NodeRecord | null) => {
    setChosenLocation(location);
    setChosenNode(node);
    setFastest(false);
    onLocationChange?.(location, node);
    onConnect(location, node);
    setTab('home');
  };
  const chooseFastest = () => {
    setChosenLocation(null);
    setChosenNode(null);
    setFastest(true);
    onLocationChange?.(null, null);
    setTab('home');
  };
  const navigate = (target: string) => {
    if (
      target === 'orders' ||
      target === 'invite' ||
      target === 'notices' ||
      target === 'traffic-log' ||
      target === 'support'
    )
      setOverlay(target);
    else if (isViewName(target)) viewToggle(target);
  };

  const activeIndex = TABS.findIndex((x) => x.id === tab);
  const closeOverlay = () => {
    // A panel the wide screen had open is closed there too, so widening the window does not bring it back.
    if (overlay && overlay === props.currentView) viewToggle(overlay);
    setOverlay(null);
  };
  const panelOverlay = (PANEL_OVERLAYS as readonly string[]).includes(overlay ?? '') ? (overlay as PanelOverlay) : null;
  const Panel = panelOverlay ? PANELS[panelOverlay] : null;

  return (
    <div
      className="relative flex h-full min-h-0 w-full flex-1 flex-col overflow-hidden bg-background"
      data-testid="compact-dashboard"
      data-tab={tab}
    >
      <div className="relative min-h-0 flex-1">
        {tab === 'home' && (
          <div className="absolute inset-0 flex flex-col" data-testid="compact-home">
            <div className="pointer-events-none absolute inset-0" aria-hidden data-testid="compact-map">
              <Suspense fallback={null}>
                <WorldMap
                  connectionState={connectionState}
                  activeLocation={activeLocation}
                  availableCountries={props.availableCountries ?? []}
                  userCountryCode={props.userCountryCode ?? null}
                  proxyIpObtained={props.proxyIpObtained ?? false}
                  proxyCountryCode={props.proxyIp?.countryCode || null}
                />
              </Suspense>
            </div>
            <div className="relative flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-4 pb-4 scrollbar-thin">
              <ConnectionHeader state={connectionState} />
              {user && <UsageCard user={user} onOpen={() => setOverlay('connection-details')} />}
              {/* Messages stand in the gap over the quick-connect card, never on it nor pushing it
                  out of view: what does not fit in the gap is cut off at the top, the newest stays. */}
              <ToastZone className="min-h-0 flex-1 items-center overflow-hidden py-1" />
              <div>
                <QuickConnectCard
                  state={connectionState}
                  location={cardLocation}
                  node={cardNode}
                  fastest={!connected && fastest}
                  onConnect={quickConnect}
                  onDisconnect={onDisconnect}
                  onServerRow={() => setTab('countries')}
                />
              </div>
            </div>
          </div>
        )}
        {tab === 'countries' && <ServersTab onChoose={chooseServer} onChooseFastest={chooseFastest} />}
        {tab === 'shop' && (
          <Suspense fallback={null}>
            <CompactShop user={user} onClose={() => setTab('home')} />
          </Suspense>
        )}
        {tab === 'settings' && <CompactSettings user={user} onLogout={onLogout} onNavigate={navigate} />}
      </div>

      <nav
        className="safe-area-bottom relative shrink-0 border-t border-border/60 bg-card/80 backdrop-blur-md"
        aria-label="Main"
      >
        <span
          className="absolute top-0 h-0.5 w-8 rounded-full bg-primary transition-[left] duration-300 ease-out"
          style={{ left: `calc(${((activeIndex + 0.5) * 100) / TABS.length}% - 1rem)` }}
          aria-hidden
          data-testid="nav-indicator"
        />
        <div className="grid grid-cols-4">
          {TABS.map(({ id, key, Icon }) => (
            <button
              key={id}
              type="button"
              onClick={() => setTab(id)}
              aria-current={tab === id ? 'page' : undefined}
              data-testid={`nav-${id}`}
              className={`flex flex-col items-center gap-1 py-2.5 text-[11px] font-medium transition-colors ${tab === id ? 'text-primary' : 'text-muted-foreground hover:text-foreground'}`}
            >
              <Icon className="h-5 w-5" aria-hidden />
              {t(key)}
            </button>
          ))}
        </div>
      </nav>

      {Panel && (
        <Suspense fallback={null}>
          <Panel onClose={closeOverlay} viewToggle={closeOverlay} user={user} onLogout={onLogout} />
        </Suspense>
      )}
      {/* Once opened it stays mounted, so the chat keeps its conversation between openings. */}
      {supportUsed && (
        <SupportPanel
          onClose={closeOverlay}
          userEmail={user?.email}
          userUuid={user?.uuid}
          visible={overlay === 'support'}
        />
      )}
      {overlay === 'connection-details' && (
        <Suspense fallback={null}>
          <ConnectionDetailsPanel
            onClose={closeOverlay}
            connectedAt={props.connectedAt}
            realIp={props.realIp}
            proxyIp={props.proxyIp}
            activeLocation={activeLocation}
            activeNode={activeNode}
            isConnected={connected}
          />
        </Suspense>
      )}
    </div>
  );
}
