import type { ReactNode } from 'react';
import { AnimatePresence, motion } from 'framer-motion';
import { PANEL_CLASS_DESKTOP, PANEL_CLASS_MOBILE } from './sidePanelClasses';

/** The side panel with motion: a narrow window slides it in from the right, a wide one grows it in. */
export default function AnimatedSidePanel({
  open,
  isMobile,
  header,
  children,
}: {
  open: boolean;
  isMobile: boolean;
  header: ReactNode;
  children: ReactNode;
}) {
  return (
    <AnimatePresence>
      {open &&
        (isMobile ? (
          <motion.div
            key="panel-mobile"
            className={PANEL_CLASS_MOBILE}
            initial={{ x: '100%' }}
            animate={{ x: 0 }}
            exit={{ x: '100%' }}
            transition={{ type: 'spring', damping: 28, stiffness: 260 }}
          >
            {header}
            {children}
          </motion.div>
        ) : (
          <motion.div
            key="panel-desktop"
            className={PANEL_CLASS_DESKTOP}
            initial={{ opacity: 0, scaleX: 0.92, x: 24 }}
            animate={{ opacity: 1, scaleX: 1, x: 0 }}
            exit={{ opacity: 0, scaleX: 0.92, x: 24 }}
            transition={{ duration: 0.22, ease: 'easeOut' }}
          >
            {header}
            {children}
          </motion.div>
        ))}
    </AnimatePresence>
  );
}
