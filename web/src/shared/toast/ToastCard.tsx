import { AlertCircle, CheckCircle, Info, X, XCircle } from 'lucide-react';
import type { Toast, ToastType } from './ToastProvider';
import { useLanguage } from '../../boot/i18n/LanguageProvider';

const STYLES: Record<ToastType, { icon: typeof Info; box: string; icon_: string }> = {
  success: { icon: CheckCircle, box: 'border-green-500/40 from-green-500/10 to-green-500/10', icon_: 'text-green-500' },
  error: { icon: XCircle, box: 'border-red-500/40 from-red-500/10 to-red-500/10', icon_: 'text-red-500' },
  warning: {
    icon: AlertCircle,
    box: 'border-yellow-500/40 from-yellow-500/10 to-yellow-500/10',
    icon_: 'text-yellow-500',
  },
  info: { icon: Info, box: 'border-blue-500/40 from-blue-500/10 to-blue-500/10', icon_: 'text-blue-500' },
};

// The card colour is the background colour and the type's tint a gradient over it: two background
// colours on one element would leave only one of them standing.
export const TOAST_CLASS =
  'pointer-events-auto flex w-80 items-start gap-3 rounded-lg border bg-popover/95 bg-linear-to-b p-3 text-popover-foreground shadow-lg backdrop-blur-md';

export function toastBoxClass(type: ToastType): string {
  return `${TOAST_CLASS} ${STYLES[type].box}`;
}

export function toastRole(type: ToastType): 'alert' | 'status' {
  return type === 'error' ? 'alert' : 'status';
}

/** What a toast shows inside its box: icon, title, description and the close button. */
export function ToastContent({ toast, onClose }: { toast: Toast; onClose(id: string): void }) {
  const { t } = useLanguage();
  const style = STYLES[toast.type];
  const Icon = style.icon;
  return (
    <>
      <Icon className={`mt-0.5 h-5 w-5 shrink-0 ${style.icon_}`} aria-hidden />
      <div className="min-w-0 flex-1">
        <p className="text-sm font-semibold break-words">{toast.title}</p>
        {toast.description !== undefined && (
          <p className="mt-0.5 text-xs break-words text-muted-foreground">{toast.description}</p>
        )}
        {toast.action && (
          <button
            type="button"
            data-testid="toast-action"
            onClick={() => {
              toast.action?.onClick();
              onClose(toast.id);
            }}
            className="mt-2 rounded-md bg-primary px-2.5 py-1 text-xs font-medium text-primary-foreground hover:opacity-90"
          >
            {toast.action.label}
          </button>
        )}
      </div>
      <button
        type="button"
        aria-label={t('close')}
        onClick={() => onClose(toast.id)}
        className="shrink-0 rounded p-0.5 text-muted-foreground hover:text-foreground"
      >
        <X className="h-4 w-4" />
      </button>
    </>
  );
}

export interface ToastStackProps {
  toasts: Toast[];
  onClose(id: string): void;
}

/** The stack without motion: shown while the animation library is on its way. */
export function StaticToastStack({ toasts, onClose }: ToastStackProps) {
  return (
    <>
      {toasts.map((t) => (
        <div key={t.id} role={toastRole(t.type)} data-toast-type={t.type} className={toastBoxClass(t.type)}>
          <ToastContent toast={t} onClose={onClose} />
        </div>
      ))}
    </>
  );
}
