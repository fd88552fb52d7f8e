import { Suspense, lazy, useEffect, useState, type ReactNode } from 'react';
import { RefreshCw, X } from 'lucide-react';
import { DRAG_REGION_ATTR } from '../../boot/dragRegion';
import { useIsMobile } from '../hooks/useIsMobile';
import { PANEL_CLASS_DESKTOP, PANEL_CLASS_MOBILE } from './sidePanelClasses';
import { useLanguage } from '../../boot/i18n/LanguageProvider';

// The animation library is fetched when a panel first opens; until it is here the panel is drawn
// without motion.
const AnimatedSidePanel = lazy(() => import('./AnimatedSidePanel'));

export interface SidePanelFrameProps {
  open: boolean;
  title: ReactNode;
  icon?: ReactNode;
  onClose(): void;
  onRefresh?: () => void;
  loading?: boolean;
  children: ReactNode;
}

const dragProps = { [DRAG_REGION_ATTR]: '' };

/** The frame shared by the account side panels (orders, invitations, notices, traffic log). */
export function SidePanelFrame({
  open,
  title,
  icon,
  onClose,
  onRefresh,
  loading = false,
  children,
}: SidePanelFrameProps) {
  const { t } = useLanguage();
  const isMobile = useIsMobile();
  // Once opened, the animated frame stays, so the panel can still leave with motion.
  const [used, setUsed] = useState(open);
  useEffect(() => {
    if (open) setUsed(true);
  }, [open]);

  const header = (
    <div className="flex h-12 shrink-0 items-center justify-between border-b border-border/60 px-4" {...dragProps}>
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
            className="rounded-md p-1.5 text-muted-foreground hover:bg-white/5 hover:text-foreground disabled:opacity-50"
          >
            <RefreshCw className={`h-4 w-4 ${loading ? 'animate-spin' : ''}`} />
          </button>
        )}
        <button
          type="button"
          aria-label={t('close')}
          onClick={onClose}
          className="rounded-md p-1.5 text-muted-foreground hover:bg-white/5 hover:text-foreground"
        >
          <X className="h-4 w-4" />
        </button>
      </div>
    </div>
  );

  if (!(open || used)) return null;
  const body = <div className="min-h-0 flex-1 overflow-y-auto scrollbar-thin">{children}</div>;
  return (
    <Suspense
      fallback={
        open ? (
          <div className={isMobile ? PANEL_CLASS_MOBILE : PANEL_CLASS_DESKTOP}>
            {header}
            {body}
          </div>
        ) : null
      }
    >
      <AnimatedSidePanel open={open} isMobile={isMobile} header={header}>
        {body}
      </AnimatedSidePanel>
    </Suspense>
  );
}

/** Pulsing stand-ins shown while a panel's list loads. */
export function PlaceholderCards({ count = 3 }: { count?: number }) {
  return (
    <div className="space-y-3 p-4" aria-busy="true">
      {Array.from({ length: count }, (_, i) => (
        <div key={i} className="h-20 animate-pulse rounded-lg bg-muted/60" />
      ))}
    </div>
  );
}
