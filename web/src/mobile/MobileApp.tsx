import { useCallback, useEffect, useState } from 'react';
import { appConfig, APP_ICON_PATH, APP_ICON_SIZES } from '../boot/appConfig';
import { useLanguage } from '../boot/i18n/LanguageProvider';
import { invoke } from '../ipc';
import { ScreenShell } from '../shared/ScreenShell';
import type { User } from '../shared/lib/records';
import { MobileSignedIn } from './MobileSignedIn';
import type { MobileTimings } from './useMobileConnection';

type View = 'loading' | 'login' | 'app';

/** The phone screen's root. */
export default function MobileApp({ timings }: { timings?: MobileTimings } = {}) {
  const { t } = useLanguage();
  const [view, setView] = useState<View>('loading');
  const [user, setUser] = useState<User | null>(null);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        if (await invoke<boolean>('check_session')) {
          const u = await invoke<User>('get_user_info');
          if (!live) return;
          setUser(u);
          setView('app');
          return;
        }
      } catch {
        /* no session */
      }
      if (live) setView('login');
    })();
    return () => {
      live = false;
    };
  }, []);

  const logout = useCallback(() => {
    invoke('logout').catch(() => undefined);
    setUser(null);
    setView('login');
  }, []);

  return (
    <ScreenShell>
      {view === 'app' ? (
        <div className="safe-area-top flex min-h-0 flex-1 flex-col" data-testid="mobile-root">
          <MobileSignedIn user={user} onLogout={logout} timings={timings} />
        </div>
      ) : (
        <main className="safe-area-all flex flex-1 flex-col items-center justify-center gap-4" data-testid="mobile-root">
          <img src={APP_ICON_PATH} alt="" width={APP_ICON_SIZES.loading} height={APP_ICON_SIZES.loading} className={view === 'loading' ? 'animate-pulse' : undefined} />
          <h1 className="text-xl font-semibold">{appConfig.displayName}</h1>
          <p className="text-sm text-muted-foreground">{t('loading')}</p>
        </main>
      )}
    </ScreenShell>
  );
}
