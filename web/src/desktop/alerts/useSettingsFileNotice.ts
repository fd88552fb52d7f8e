import { useEffect } from 'react';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import type { SettingsNotice } from '../../commands.gen';
import { invoke } from '../../ipc';
import { useToast } from '../../shared/toast/ToastProvider';

type Translate = ReturnType<typeof useLanguage>['t'];

/** The toast's lines: what is in use now, and where the user's own file is. */
export function settingsNoticeText(notice: SettingsNotice, t: Translate): { title: string; description: string } {
  const inUse = notice.source === 'backup' ? t('settings_from_backup') : t('settings_from_defaults');
  const where = notice.kept_as
    ? t('settings_file_kept_as').replace('{path}', notice.kept_as)
    : t('settings_file_left_at').replace('{path}', notice.file);
  return { title: t('settings_file_unreadable'), description: `${inUse} ${where}` };
}

/**
 * Asks the native half once, at start, whether the user's settings.yaml could not be used; if so
 * the user hears why their ports and theme changed, and where their file is, until they close it.
 * The native half keeps the notice until it is asked, so it is not lost to a page still loading.
 */
export function useSettingsFileNotice(): void {
  const { t } = useLanguage();
  const toast = useToast();
  useEffect(() => {
    let live = true;
    invoke('take_settings_notice')
      .then((notice) => {
        if (!live || !notice) return;
        toast.addToast({ type: 'warning', duration: 0, ...settingsNoticeText(notice, t) });
      })
      // An older native half without the command: nothing to tell.
      .catch(() => {});
    return () => {
      live = false;
    };
    // Once per page: the notice is answered only once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
