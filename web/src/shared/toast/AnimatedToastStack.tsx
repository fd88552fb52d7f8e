import { AnimatePresence, motion } from 'framer-motion';
import { ToastContent, toastBoxClass, toastRole, type ToastStackProps } from './ToastCard';

/** The stack with motion: each toast slides in from above and out upwards. */
export default function AnimatedToastStack({ toasts, onClose }: ToastStackProps) {
  return (
    <AnimatePresence initial={false}>
      {toasts.map((t) => (
        <motion.div
          key={t.id}
          layout
          initial={{ opacity: 0, y: -24 }}
          animate={{ opacity: 1, y: 0 }}
          exit={{ opacity: 0, y: -24 }}
          transition={{ duration: 0.2 }}
          role={toastRole(t.type)}
          data-toast-type={t.type}
          className={toastBoxClass(t.type)}
        >
          <ToastContent toast={t} onClose={onClose} />
        </motion.div>
      ))}
    </AnimatePresence>
  );
}
