import type { ReactNode } from 'react';
import { AnimatePresence, motion } from 'framer-motion';

/**
 * The overlay panel over the middle column: grows in from the right edge with a spring. Its surface
 * is opaque: the map and the connection card behind it would otherwise show through its text.
 */
export default function PanelOverlay({ viewKey, children }: { viewKey: string | null; children: ReactNode }) {
  return (
    <AnimatePresence>
      {viewKey && (
        <motion.div
          key={viewKey}
          className="absolute inset-[5px] z-20 flex flex-col overflow-hidden rounded-2xl border border-border bg-background shadow-2xl"
          style={{ originX: 1 }}
          initial={{ scaleX: 0, opacity: 0 }}
          animate={{ scaleX: 1, opacity: 1 }}
          exit={{ scaleX: 0, opacity: 0 }}
          transition={{ type: 'spring', damping: 30, stiffness: 300, mass: 0.8 }}
          data-testid="panel-overlay"
          data-overlay
          data-view={viewKey}
        >
          {children}
        </motion.div>
      )}
    </AnimatePresence>
  );
}
