import { useState } from 'react';
import { appConfig, APP_ICON_PATH, APP_ICON_SIZES } from '../boot/appConfig';
import { useLanguage } from '../boot/i18n/LanguageProvider';
import { ScreenShell } from '../shared/ScreenShell';
import { TitleBar } from '../shared/components/TitleBar';
import { VersionBadge, type VersionState } from '../shared/VersionBadge';

/** The desktop screen's root. */
export default function App() {
  const { t } = useLanguage();
  // The icon pulses while the page still waits for something; an idle page paints nothing.
  const [versionState, setVersionState] = useState<VersionState>('loading');
  return (
    <ScreenShell>
      <TitleBar />
      <main className="flex flex-1 flex-col items-center justify-center gap-4" data-testid="desktop-root">
        <img src={APP_ICON_PATH} alt="" width={APP_ICON_SIZES.loading} height={APP_ICON_SIZES.loading} className={versionState === 'loading' ? 'animate-pulse' : undefined} />
        <h1 className="text-2xl font-semibold">{appConfig.displayName}</h1>
        <p className="text-sm text-muted-foreground">{t('loading')}</p>
        <VersionBadge className="text-xs text-muted-foreground" onState={setVersionState} />
      </main>
    </ScreenShell>
  );
}
