import {
  Suspense,
  createContext,
  lazy,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from 'react';
import { createPortal } from 'react-dom';
import { StaticToastStack } from './ToastCard';

export type ToastType = 'success' | 'error' | 'warning' | 'info';

export interface Toast {
  id: string;
  type: ToastType;
  title: string;
  description?: string;
  /** Milliseconds; absent means 4000, 0 keeps the toast until it is closed. */
  duration?: number;
  /** One button that takes the user where the message points (it closes the toast too). */
  action?: { label: string; onClick(): void };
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

/** Claims the place the toasts stand in (claimed), or gives it back (not claimed). */
type ZoneClaim = (zone: HTMLElement, claimed: boolean) => void;
const ToastZoneContext = createContext<ZoneClaim | null>(null);
const ZoneElementContext = createContext<HTMLElement | null>(null);

// The animation library is fetched when the first toast is shown, not with the page: until it is
// here, toasts are drawn without motion.
const AnimatedToastStack = lazy(() => import('./AnimatedToastStack'));

/** Removes its toast after its duration; drawn again with another id or duration, it starts over. */
function ToastTimer({ id, duration, onClose }: { id: string; duration?: number; onClose(id: string): void }) {
  useEffect(() => {
    if (duration === 0) return;
    const timer = window.setTimeout(() => onClose(id), duration ?? DEFAULT_TOAST_DURATION);
    return () => window.clearTimeout(timer);
  }, [id, duration, onClose]);
  return null;
}

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  // Once a toast was shown the animated stack stays, so the last toast can still leave with motion.
  const [stackUsed, setStackUsed] = useState(false);
  // The place a screen keeps free of controls for its toasts, while it shows one.
  const [zone, setZone] = useState<HTMLElement | null>(null);
  const claimZone = useCallback<ZoneClaim>(
    (el, claimed) => setZone((cur) => (claimed ? el : cur === el ? null : cur)),
    [],
  );

  const removeToast = useCallback((id: string) => {
    setToasts((list) => (list.some((t) => t.id === id) ? list.filter((t) => t.id !== id) : list));
  }, []);

  const addToast = useCallback((toast: NewToast) => {
    const id = nextToastId();
    const record: Toast = { id, type: toast.type, title: toast.title };
    if (toast.description !== undefined) record.description = toast.description;
    if (toast.duration !== undefined) record.duration = toast.duration;
    if (toast.action !== undefined) record.action = toast.action;
    // The same message again (Connect pressed twice) starts over instead of stacking a copy.
    const same = (t: Toast) =>
      t.type === record.type && t.title === record.title && t.description === record.description;
    setToasts((list) => [...list.filter((t) => !same(t)), record]);
    setStackUsed(true);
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

  const stack = stackUsed && (
    <Suspense fallback={<StaticToastStack toasts={toasts} onClose={removeToast} />}>
      <AnimatedToastStack toasts={toasts} onClose={removeToast} />
    </Suspense>
  );

  return (
    <ToastContext.Provider value={value}>
      <ToastZoneContext.Provider value={claimZone}>
        <ZoneElementContext.Provider value={zone}>{children}</ZoneElementContext.Provider>
      </ToastZoneContext.Provider>
      {toasts.map((t) => (
        <ToastTimer key={t.id} id={t.id} duration={t.duration} onClose={removeToast} />
      ))}
      {zone ? (
        createPortal(
          <div
            className="pointer-events-none flex shrink-0 flex-col gap-2"
            aria-live="polite"
            data-testid="toast-stack"
          >
            {stack}
          </div>,
          zone,
        )
      ) : (
        // Below the panel headers and left of the side rail: their close and refresh buttons stay free.
        <div
          className="pointer-events-none fixed top-14 right-4 z-[9999] flex flex-col gap-2 sm:right-24"
          aria-live="polite"
          data-testid="toast-stack"
        >
          {stack}
        </div>
      )}
    </ToastContext.Provider>
  );
}

/**
 * Where the screen that shows it wants its toasts: a place it keeps free of controls, so a message
 * never lies over the button the user presses next (the dashboard's Connect). The toasts stand at
 * its bottom, the newest lowest; without a zone they stand at the window's top right.
 */
export function ToastZone({ className = '' }: { className?: string }) {
  const claim = useContext(ToastZoneContext);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el || !claim) return;
    claim(el, true);
    return () => claim(el, false);
  }, [claim]);
  return (
    <div ref={ref} className={`pointer-events-none flex flex-col justify-end gap-2 ${className}`} data-toast-zone />
  );
}

/** The zone the screen keeps for messages, for a message of another kind (a banner) to stand in too. */
export function useToastZoneElement(): HTMLElement | null {
  return useContext(ZoneElementContext);
}

/** The toasts, or null outside a provider (hooks that also run on their own, as in tests). */
export function useOptionalToast(): ToastContextValue | null {
  return useContext(ToastContext);
}

export function useToast(): ToastContextValue {
  const ctx = useContext(ToastContext);
  if (!ctx) throw new Error('useToast must be used within a ToastProvider');
  return ctx;
}
