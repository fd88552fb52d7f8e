import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { AnimatePresence, motion } from 'framer-motion';
import { AlertCircle, CheckCircle, Info, X, XCircle } from 'lucide-react';

export type ToastType = 'success' | 'error' | 'warning' | 'info';

export interface Toast {
  id: string;
  type: ToastType;
  title: string;
  description?: string;
  /** Milliseconds; absent means 4000, 0 keeps the toast until it is closed. */
  duration?: number;
}

export type NewToast = Omit<Toast, 'id'>;

export interface ToastContextValue {
  toasts: Toast[];
  addToast(toast: NewToast): string;
  removeToast(id: string): void;
  success(title: string, description?: string): string;
  error(title: string, description?: string): string;
  warning(title: string, description?: string): string;
  info(title: string, description?: string): string;
}

export const DEFAULT_TOAST_DURATION = 4000;

// Page-wide, so ids stay unique even across providers that come and go.
let toastCounter = 0;
function nextToastId(): string {
  toastCounter += 1;
  return `toast-${toastCounter}`;
}

const ToastContext = createContext<ToastContextValue | null>(null);

const STYLES: Record<ToastType, { icon: typeof Info; box: string; icon_: string }> = {
  success: { icon: CheckCircle, box: 'border-green-500/40 bg-green-500/10', icon_: 'text-green-500' },
  error: { icon: XCircle, box: 'border-red-500/40 bg-red-500/10', icon_: 'text-red-500' },
  warning: { icon: AlertCircle, box: 'border-yellow-500/40 bg-yellow-500/10', icon_: 'text-yellow-500' },
  info: { icon: Info, box: 'border-blue-500/40 bg-blue-500/10', icon_: 'text-blue-500' },
};

function ToastItem({ toast, onClose }: { toast: Toast; onClose(id: string): void }) {
  const { id, duration } = toast;
  useEffect(() => {
    if (duration === 0) return;
    const timer = window.setTimeout(() => onClose(id), duration ?? DEFAULT_TOAST_DURATION);
    return () => window.clearTimeout(timer);
  }, [id, duration, onClose]);

  const style = STYLES[toast.type];
  const Icon = style.icon;
  return (
    <motion.div
      layout
      initial={{ opacity: 0, y: -24 }}
      animate={{ opacity: 1, y: 0 }}
      exit={{ opacity: 0, y: -24 }}
      transition={{ duration: 0.2 }}
      role={toast.type === 'error' ? 'alert' : 'status'}
      data-toast-type={toast.type}
      className={`pointer-events-auto flex w-80 items-start gap-3 rounded-lg border bg-popover/95 p-3 text-popover-foreground shadow-lg backdrop-blur-md ${style.box}`}
    >
      <Icon className={`mt-0.5 h-5 w-5 shrink-0 ${style.icon_}`} aria-hidden />
      <div className="min-w-0 flex-1">
        <p className="text-sm font-semibold break-words">{toast.title}</p>
        {toast.description !== undefined && (
          <p className="mt-0.5 text-xs break-words text-muted-foreground">{toast.description}</p>
        )}
      </div>
      <button
        type="button"
        aria-label="Close"
        onClick={() => onClose(id)}
        className="shrink-0 rounded p-0.5 text-muted-foreground hover:text-foreground"
      >
        <X className="h-4 w-4" />
      </button>
    </motion.div>
  );
}

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);

  const removeToast = useCallback((id: string) => {
    setToasts((list) => (list.some((t) => t.id === id) ? list.filter((t) => t.id !== id) : list));
  }, []);

  const addToast = useCallback((toast: NewToast) => {
    const id = nextToastId();
    const record: Toast = { id, type: toast.type, title: toast.title };
    if (toast.description !== undefined) record.description = toast.description;
    if (toast.duration !== undefined) record.duration = toast.duration;
    setToasts((list) => [...list, record]);
    return id;
  }, []);

  const shortcut = useCallback(
    (type: ToastType) => (title: string, description?: string) =>
      addToast(description === undefined ? { type, title } : { type, title, description }),
    [addToast],
  );

  const value = useMemo<ToastContextValue>(
    () => ({
      toasts,
      addToast,
      removeToast,
      success: shortcut('success'),
      error: shortcut('error'),
      warning: shortcut('warning'),
      info: shortcut('info'),
    }),
    [toasts, addToast, removeToast, shortcut],
  );

  return (
    <ToastContext.Provider value={value}>
      {children}
      <div className="pointer-events-none fixed top-4 right-4 z-[9999] flex flex-col gap-2" aria-live="polite">
        <AnimatePresence initial={false}>
          {toasts.map((t) => (
            <ToastItem key={t.id} toast={t} onClose={removeToast} />
          ))}
        </AnimatePresence>
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): ToastContextValue {
  const ctx = useContext(ToastContext);
  if (!ctx) throw new Error('useToast must be used within a ToastProvider');
  return ctx;
}
