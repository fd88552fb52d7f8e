import { Suspense, lazy, useCallback, useEffect, useState, type ReactNode } from 'react';
import { appConfig } from '../boot/appConfig';
import { readPlatformName } from '../boot/platform';
import { ScreenShell } from '../shared/ScreenShell';
import { SubscriptionProvider } from '../shared/SubscriptionProvider';
import type { Notice } from '../shared/lib/records';
import { OssConfigProvider, useOssConfig } from '../shared/remoteConfig/OssConfigProvider';
import { useAuthSession, type SessionView } from '../shared/session/useAuthSession';
import { UserAlertBanner } from './alerts/UserAlertBanner';
import { SystemProblemBanner } from './alerts/SystemProblemBanner';
import { CHECK_DELAY_MS, checkImportantNotice, updateOffer, type UpdateOffer } from './alerts/noticeCheck';
import { useSettingsFileNotice } from './alerts/useSettingsFileNotice';
import { useSubscriptionAlerts } from './alerts/useSubscriptionAlerts';
import { AuthLayout } from './auth/AuthLayout';
import { LoginForm } from './auth/LoginForm';
import { RegisterForm } from './auth/RegisterForm';
import { InitErrorView, LoadingView } from './startup/StartupViews';
import { watchDragRegions } from './startup/dragRegionTagger';

// The signed-in screen is fetched while the sign-in form is shown, not before it.
const Dashboard = lazy(() => import('./dashboard/Dashboard'));
// The dialogs of the signed-in view come when first raised: the notice's sanitiser alone is a
// tenth of the sign-in's script.
const NoticeModal = lazy(() => import('./alerts/NoticeModal').then((m) => ({ default: m.NoticeModal })));
const UpdateModal = lazy(() => import('./alerts/UpdateModal').then((m) => ({ default: m.UpdateModal })));

/** The desktop screen's root. */
export default function App() {
  return (
    <OssConfigProvider>
      <ScreenShell>
        <DesktopRoot />
      </ScreenShell>
    </OssConfigProvider>
  );
}

// A view fades in when the session moves to it. The first view comes with the window itself: the
// window is put on screen once that view is drawn, so fading it in from nothing would only hold the
// screen back (and repaint the whole window for each step of the fade).
function FadeIn({ view, children }: { view: SessionView; children: ReactNode }) {
  const [firstView] = useState(view);
  const [moved, setMoved] = useState(false);
  if (!moved && view !== firstView) setMoved(true);
  return (
    <div
      key={view}
      className={`${moved ? 'tavrel-fade-in ' : ''}flex h-full w-full flex-col`}
      data-testid="desktop-root"
      data-session-view={view}
    >
      {children}
    </div>
  );
}

function DesktopRoot() {
  const session = useAuthSession();
  const { view, user, initError, setView, handleLoginSuccess, handleLogout, retry } = session;
  const { config } = useOssConfig();
  const { alerts, dismissAlert } = useSubscriptionAlerts(user);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [update, setUpdate] = useState<UpdateOffer | null>(null);

  useEffect(() => watchDragRegions(), []);
  useSettingsFileNotice();

  // Shortly after every entry into the signed-in view: an important notice, then an update.
  useEffect(() => {
    if (view !== 'app') return;
    let live = true;
    const timer = window.setTimeout(() => {
      void (async () => {
        const due = await checkImportantNotice();
        if (!live) return;
        if (due) setNotice(due);
        const offer = updateOffer(config, readPlatformName(), appConfig.version);
        if (offer) setUpdate(offer);
      })();
    }, CHECK_DELAY_MS);
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
    // The configuration read is the one held when the timer fires; a new one does not re-run it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [view]);

  // A dialog belongs to the session that raised it.
  useEffect(() => {
    if (view !== 'app') {
      setNotice(null);
      setUpdate(null);
    }
  }, [view]);

  const toLogin = useCallback(() => setView('login'), [setView]);
  const toRegister = useCallback(() => setView('register'), [setView]);
  const signOut = useCallback(() => void handleLogout(), [handleLogout]);

  let content: ReactNode;
  switch (view) {
    case 'loading':
      content = <LoadingView />;
      break;
    case 'init_error':
      content = <InitErrorView error={initError} onRetry={retry} />;
      break;
    case 'login':
    case 'register':
      content = (
        <AuthLayout>
          <div key={view} className={view === 'login' ? 'tavrel-slide-from-left' : 'tavrel-slide-from-right'}>
            {view === 'login' ? (
              <LoginForm onSuccess={handleLoginSuccess} onRegisterClick={toRegister} />
            ) : (
              <RegisterForm onSuccess={handleLoginSuccess} onLoginClick={toLogin} />
            )}
          </div>
        </AuthLayout>
      );
      break;
    case 'app':
      content = (
        <SubscriptionProvider>
          <Suspense fallback={<LoadingView />}>
            <Dashboard user={user} onLogout={signOut} />
          </Suspense>
        </SubscriptionProvider>
      );
      break;
  }

  return (
    <>
      <FadeIn view={view === 'register' ? 'login' : view}>{content}</FadeIn>
      {view === 'app' && <UserAlertBanner alerts={alerts} onDismiss={dismissAlert} />}
      {view === 'app' && <SystemProblemBanner />}
      <Suspense fallback={null}>
        {notice && <NoticeModal notice={notice} onClose={() => setNotice(null)} />}
        {update && !notice && (
          <UpdateModal
            version={update.version}
            notes={update.notes}
            download={update.download}
            onClose={() => setUpdate(null)}
          />
        )}
      </Suspense>
    </>
  );
}
