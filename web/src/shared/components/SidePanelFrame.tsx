import type { ReactNode } from 'react';
import { AnimatePresence, motion } from 'framer-motion';
import { RefreshCw, X } from 'lucide-react';
import { DRAG_REGION_ATTR } from '../../boot/dragRegion';
import { useIsMobile } from '../hooks/useIsMobile';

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
export function SidePanelFrame({ open, title, icon, onClose, onRefresh, loading = false, children }: SidePanelFrameProps) {
  const isMobile = useIsMobile();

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
            aria-label="Refresh"
            onClick={onRefresh}
            disabled={loading}
            className="rounded-md p-1.5 text-muted-foreground hover:bg-white/5 hover:text-foreground disabled:opacity-50"
          >
            <RefreshCw className={`h-4 w-4 ${loading ? 'animate-spin' : ''}`} />
          </button>
        )}
        <button
          type="button"
          aria-label="Close"
          onClick={onClose}
          className="rounded-md p-1.5 text-muted-foreground hover:bg-white/5 hover:text-foreground"
        >
          <X className="h-4 w-4" />
        </button>
      </div>
    </div>
  );

  return (
    <AnimatePresence>
      {open &&
        (isMobile ? (
          <motion.div
            key="panel-mobile"
            className="fixed inset-0 z-50 flex flex-col bg-background"
            initial={{ x: '100%' }}
            animate={{ x: 0 }}
            exit={{ x: '100%' }}
            transition={{ type: 'spring', damping: 28, stiffness: 260 }}
          >
            {header}
            <div className="min-h-0 flex-1 overflow-y-auto scrollbar-thin">{children}</div>
          </motion.div>
        ) : (
          <motion.div
            key="panel-desktop"
            className="absolute inset-[5px] z-40 flex origin-right flex-col overflow-hidden rounded-xl border border-border/60 bg-background/80 backdrop-blur-xl"
            initial={{ opacity: 0, scaleX: 0.92, x: 24 }}
            animate={{ opacity: 1, scaleX: 1, x: 0 }}
            exit={{ opacity: 0, scaleX: 0.92, x: 24 }}
            transition={{ duration: 0.22, ease: 'easeOut' }}
          >
            {header}
            <div className="min-h-0 flex-1 overflow-y-auto scrollbar-thin">{children}</div>
          </motion.div>
        ))}
    </AnimatePresence>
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
