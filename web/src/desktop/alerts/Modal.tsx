import type { ReactNode } from 'react';
import { X } from 'lucide-react';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { useEscape } from '../../shared/hooks/useEscape';

/** A dialog card over a dimmed window; the backdrop, the cross and Escape close it. */
export function Modal({
  title,
  bar,
  onClose,
  children,
  testId,
}: {
  title: ReactNode;
  bar: string;
  onClose(): void;
  children: ReactNode;
  testId?: string;
}) {
  const { t } = useLanguage();
  useEscape(onClose);
  return (
    <div
      className="fixed inset-0 z-[70] flex items-center justify-center bg-black/40 p-6"
      data-overlay
      onClick={onClose}
      data-testid={testId}
    >
      <div
        role="dialog"
        aria-modal="true"
        className="relative flex max-h-full w-full max-w-md flex-col overflow-hidden rounded-xl border bg-card text-card-foreground shadow-2xl"
        onClick={(e) => e.stopPropagation()}
      >
        <div className={`h-1 w-full shrink-0 ${bar}`} />
        <div className="flex items-start gap-3 px-5 pt-4">
          <h2 className="min-w-0 flex-1 text-base font-semibold break-words">{title}</h2>
          <button
            type="button"
            aria-label={t('close')}
            onClick={onClose}
            className="shrink-0 rounded p-0.5 text-muted-foreground hover:text-foreground"
          >
            <X className="h-4 w-4" />
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}
