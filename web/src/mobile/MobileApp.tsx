import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { XCircle } from 'lucide-react';
import { appConfig, APP_ICON_PATH, APP_ICON_SIZES } from '../boot/appConfig';
import { useLanguage } from '../boot/i18n/LanguageProvider';
import { readPlatformName } from '../boot/platform';
import { NoticeModal } from '../desktop/alerts/NoticeModal';
import { UpdateModal } from '../desktop/alerts/UpdateModal';
import { SystemProblemBanner } from '../desktop/alerts/SystemProblemBanner';
import { UserAlertBanner } from '../desktop/alerts/UserAlertBanner';
import { useSettingsFileNotice } from '../desktop/alerts/useSettingsFileNotice';
import { CHECK_DELAY_MS, checkImportantNotice, updateOffer, type UpdateOffer } from '../desktop/alerts/noticeCheck';
import { useSubscriptionAlerts } from '../desktop/alerts/useSubscriptionAlerts';
import { AuthLayout } from '../desktop/auth/AuthLayout';
import { LoginForm } from '../desktop/auth/LoginForm';
import { RegisterForm } from '../desktop/auth/RegisterForm';
import { ScreenShell } from '../shared/ScreenShell';
import { SubscriptionProvider } from '../shared/SubscriptionProvider';
import { Button } from '../shared/components/Button';
import type { Notice } from '../shared/lib/records';
import { OssConfigProvider, useOssConfig } from '../shared/remoteConfig/OssConfigProvider';
import { useAuthSession } from '../shared/session/useAuthSession';
import { MobileSignedIn } from './MobileSignedIn';
import { useMobileConnection, type MobileTimings } from './useMobileConnection';
import { initErrorCode, initErrorHint } from '../desktop/startup/StartupViews';

export interface MobileAppProps {
  /** Waits of the connect flow (tests shorten them). */
  timings?: MobileTimings;
}

/** The phone screen's root. */
export default function MobileApp({ timings }: MobileAppProps = {}) {
  return (
    <OssConfigProvider>
      <ScreenShell>
        <MobileRoot timings={timings} />
      </ScreenShell>
    </OssConfigProvider>
  );
}

function MobileRoot({ timings }: MobileAppProps) {
  const { t } = useLanguage();
  const connection = useMobileConnection(timings);
  const { reset } = connection;
  const session = useAuthSession({ onLogout: reset });
  const { view, user, initError, setView, handleLoginSuccess, handleLogout, retry } = session;
  const { config } = useOssConfig();
  const { alerts, dismissAlert } = useSubscriptionAlerts(user);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [update, setUpdate] = useState<UpdateOffer | null>(null);
  // A phone's core and settings file fail as a desktop's do, and the user hears of it the same way.
  useSettingsFileNotice();

  // Shortly after every entry into the signed-in view: an important notice, then an update.
  useEffect(() => {
    if (view !== 'app') {
      setNotice(null);
      setUpdate(null);
      return;
    }
    let live = true;
    const timer = window.setTimeout(() => {
      void (async () => {
        const due = await checkImportantNotice();
        if (!live) return;
        if (due) setNotice(due);
        const platform = readPlatformName();
        // Only the phones' version entries matter here.
        const offer =
          platform === 'android' || platform === 'ios' ? updateOffer(config, platform, appConfig.version) : null;
        if (offer) setUpdate(offer);
      })();
    }, CHECK_DELAY_MS);
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [view]);

  const signOut = useCallback(() => void handleLogout(), [handleLogout]);

  let content: ReactNode;
  switch (view) {
    case 'loading':
      content = (
        <div className="flex flex-1 flex-col items-center justify-center gap-3">
          <img
            src={APP_ICON_PATH}
            alt=""
            width={APP_ICON_SIZES.loading}
            height={APP_ICON_SIZES.loading}
            className="animate-pulse"
            draggable={false}
          />
          <p className="text-sm text-muted-foreground">{t('loading')}</p>
        </div>
      );
      break;
    case 'init_error':
      content = (
        <div className="flex flex-1 flex-col items-center justify-center gap-4 px-8 text-center">
          <XCircle className="h-12 w-12 text-destructive" aria-hidden />
          <h1 className="text-lg font-semibold">{t('init_failed')}</h1>
          <p className="text-sm text-foreground" data-testid="init-error-hint">
            {t(initErrorHint(initErrorCode(initError)))}
          </p>
          {initError && (
            <p className="break-words text-sm text-muted-foreground" data-verbatim>
              {initError}
            </p>
          )}
          <Button onClick={retry}>{t('retry')}</Button>
        </div>
      );
      break;
    case 'login':
    case 'register':
      content = (
        <AuthLayout>
          <div key={view} className={view === 'login' ? 'tavrel-slide-from-left' : 'tavrel-slide-from-right'}>
            {view === 'login' ? (
              <LoginForm onSuccess={handleLoginSuccess} onRegisterClick={() => setView('register')} />
            ) : (
              <RegisterForm onSuccess={handleLoginSuccess} onLoginClick={() => setView('login')} />
            )}
          </div>
        </AuthLayout>
      );
      break;
    case 'app':
      content = (
        <SubscriptionProvider>
          <MobileSignedIn user={user} onLogout={signOut} connection={connection} />
        </SubscriptionProvider>
      );
      break;
  }

  return (
    <>
      <div className="safe-area-all flex min-h-0 flex-1 flex-col" data-testid="mobile-root" data-view={view}>
        {content}
      </div>
      {view === 'app' && <UserAlertBanner alerts={alerts} onDismiss={dismissAlert} />}
      {view === 'app' && <SystemProblemBanner />}
      {notice && <NoticeModal notice={notice} onClose={() => setNotice(null)} />}
      {update && !notice && (
        <UpdateModal
          version={update.version}
          notes={update.notes}
          download={update.download}
          onClose={() => setUpdate(null)}
        />
      )}
    </>
  );
}
