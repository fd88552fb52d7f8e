import { windowControls } from '../../ipc';
import { DRAG_REGION_ATTR } from '../../boot/dragRegion';
import { readPlatformName } from '../../boot/platform';
import { useLanguage } from '../../boot/i18n/LanguageProvider';

export interface TitleBarProps {
  className?: string;
  currentView?: string;
  onClosePanel?: () => void;
}

const dragProps = { [DRAG_REGION_ATTR]: '' };

/** The page's own title bar: the window has no native decorations. */
export function TitleBar({ className = '', currentView = 'dashboard', onClosePanel }: TitleBarProps) {
  const platform = readPlatformName() ?? 'windows';
  const { t } = useLanguage();

  // A phone has no window to close or minimise.
  if (platform === 'android' || platform === 'ios') {
    return <div className={`h-8 w-full shrink-0 select-none ${className}`} data-testid="titlebar" {...dragProps} />;
  }

  if (platform === 'macos') {
    return (
      <div className={`flex h-12 w-full shrink-0 select-none ${className}`} data-testid="titlebar">
        <div className="w-[78px] shrink-0" />
        <div className="flex-1" {...dragProps} />
      </div>
    );
  }

  const onClose = () => {
    if (currentView !== 'dashboard' && onClosePanel) onClosePanel();
    else windowControls.close().catch(() => {});
  };

  return (
    <div className={`flex h-8 w-full shrink-0 items-center select-none ${className}`} data-testid="titlebar">
      <div className="group flex items-center gap-2 px-3" data-testid="title-bar-buttons">
        <button
          type="button"
          title={t('close')}
          aria-label={t('close')}
          onClick={onClose}
          className="h-3 w-3 rounded-full bg-[#ff5f57] transition-opacity hover:opacity-80"
        />
        <button
          type="button"
          title={t('minimize')}
          aria-label={t('minimize')}
          onClick={() => windowControls.minimize().catch(() => {})}
          className="h-3 w-3 rounded-full bg-[#febc2e] transition-opacity hover:opacity-80"
        />
        <button
          type="button"
          title={t('unavailable')}
          aria-label={t('unavailable')}
          className="h-3 w-3 cursor-default rounded-full bg-[#3a3a3c]"
        />
      </div>
      <div className="h-full flex-1" {...dragProps} />
    </div>
  );
}
