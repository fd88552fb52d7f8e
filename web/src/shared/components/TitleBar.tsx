import { windowControls } from '../../ipc';
import { DRAG_REGION_ATTR } from '../../boot/dragRegion';
import { readPlatformName } from '../../boot/platform';

export interface TitleBarProps {
  className?: string;
  currentView?: string;
  onClosePanel?: () => void;
}

const dragProps = { [DRAG_REGION_ATTR]: '' };

/** The page's own title bar: the window has no native decorations. */
export function TitleBar({ className = '', currentView = 'dashboard', onClosePanel }: TitleBarProps) {
  const platform = readPlatformName() ?? 'windows';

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
      <div className="group flex items-center gap-2 px-3">
        <button
          type="button"
          title="关闭"
          aria-label="关闭"
          onClick={onClose}
          className="h-3 w-3 rounded-full bg-[#ff5f57] transition-opacity hover:opacity-80"
        />
        <button
          type="button"
          title="最小化"
          aria-label="最小化"
          onClick={() => windowControls.minimize().catch(() => {})}
          className="h-3 w-3 rounded-full bg-[#febc2e] transition-opacity hover:opacity-80"
        />
        <button
          type="button"
          title="不可用"
          aria-label="不可用"
          className="h-3 w-3 cursor-default rounded-full bg-[#3a3a3c]"
        />
      </div>
      <div className="h-full flex-1" {...dragProps} />
    </div>
  );
}
