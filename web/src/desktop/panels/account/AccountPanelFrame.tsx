import { RefreshCw, X } from 'lucide-react';
import { DRAG_REGION_ATTR } from '../../../boot/dragRegion';
import { SidePanelFrame, type SidePanelFrameProps } from '../../../shared/components/SidePanelFrame';
import { useIsMobile } from '../../../shared/hooks/useIsMobile';
import { useLanguage } from '../../../boot/i18n/LanguageProvider';

const dragProps = { [DRAG_REGION_ATTR]: '' };

/**
 * A panel header. The window's title bar (32 px, a drag region) lies over the top of the middle
 * column, so the header's controls sit below it; its top part is part of the drag region.
 */
export const PANEL_HEADER_CLASS = 'flex h-16 shrink-0 items-center border-b border-border/60 px-4 pt-7 pb-1';

/** What a desktop panel's root is in a wide window: it fills the dashboard's overlay, which is the frame. */
export const PANEL_FILL_CLASS = 'relative flex h-full min-h-0 w-full flex-1 flex-col';

/**
 * The frame of the account panels. In a wide window the dashboard's overlay already is the inset,
 * animated frame, so the panel only fills it with its header and body; a narrow window gets the
 * shared side panel frame (full screen, sliding in).
 */
export function AccountPanelFrame(props: SidePanelFrameProps & { testId?: string }) {
  const { t } = useLanguage();
  const isMobile = useIsMobile();
  if (isMobile) return <SidePanelFrame {...props} />;
  const { title, icon, onClose, onRefresh, loading = false, children, testId } = props;
  return (
    <div className={PANEL_FILL_CLASS} data-testid={testId}>
      <div className={`${PANEL_HEADER_CLASS} justify-between`} {...dragProps}>
        <div className="flex min-w-0 items-center gap-2 text-foreground">
          {icon}
          <h2 className="truncate text-base font-semibold">{title}</h2>
        </div>
        <div className="flex items-center gap-1">
          {onRefresh && (
            <button
              type="button"
              aria-label={t('refresh')}
              onClick={onRefresh}
              disabled={loading}
              className="rounded-md p-1.5 text-muted-foreground hover:bg-foreground/5 hover:text-foreground disabled:opacity-50"
            >
              <RefreshCw className={`h-4 w-4 ${loading ? 'animate-spin' : ''}`} />
            </button>
          )}
          <button
            type="button"
            aria-label={t('close')}
            onClick={onClose}
            className="rounded-md p-1.5 text-muted-foreground hover:bg-foreground/5 hover:text-foreground"
          >
            <X className="h-4 w-4" />
          </button>
        </div>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto scrollbar-thin">{children}</div>
    </div>
  );
}
