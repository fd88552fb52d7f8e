import type { ReactNode } from 'react';
import { AlertCircle } from 'lucide-react';
import { APP_ICON_PATH, APP_ICON_SIZES, appConfig } from '../../boot/appConfig';

export function FormHeader({
  title,
  subtitle,
  subtitleFromPanel = false,
}: {
  title: string;
  subtitle: string;
  /** The line is the panel's own description, shown as the panel wrote it. */
  subtitleFromPanel?: boolean;
}) {
  return (
    <div className="mb-6">
      <div className="mb-6 flex items-center gap-2">
        <img src={APP_ICON_PATH} alt="" width={APP_ICON_SIZES.logo} height={APP_ICON_SIZES.logo} draggable={false} />
        <span className="text-sm font-semibold">{appConfig.displayName}</span>
      </div>
      <h1 className="text-2xl font-bold">{title}</h1>
      <p className="mt-1 text-sm text-muted-foreground" data-verbatim={subtitleFromPanel ? '' : undefined}>
        {subtitle}
      </p>
    </div>
  );
}

export function ErrorBox({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <div
      role="alert"
      data-testid="auth-error"
      className="mb-4 flex items-start gap-2 rounded-lg border border-red-500/40 bg-red-500/10 px-3 py-2 text-sm text-destructive"
    >
      <AlertCircle className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
      <span className="min-w-0 break-words">{text}</span>
    </div>
  );
}

/** The entered address as a chip; clicking it goes back to change it. */
export function EmailChip({ email, changeText, onClick }: { email: string; changeText: string; onClick(): void }) {
  return (
    <button
      type="button"
      onClick={onClick}
      data-testid="email-chip"
      className="mb-4 flex w-full items-center gap-3 rounded-lg border bg-secondary/40 px-3 py-2 text-left transition-colors hover:bg-secondary/70"
    >
      <span className="flex h-7 w-7 shrink-0 items-center justify-center rounded-full bg-primary text-xs font-bold text-primary-foreground">
        {email.charAt(0).toUpperCase()}
      </span>
      <span className="min-w-0 flex-1 truncate text-sm">{email}</span>
      <span className="shrink-0 text-xs text-primary">{changeText}</span>
    </button>
  );
}

export function Field({ label, htmlFor, children }: { label: string; htmlFor: string; children: ReactNode }) {
  return (
    <div className="mb-4">
      <label htmlFor={htmlFor} className="mb-1.5 block text-sm font-medium">
        {label}
      </label>
      {children}
    </div>
  );
}

/** Each step slides in from the side it comes from. */
export function Step({ step, direction, children }: { step: number; direction: 1 | -1; children: ReactNode }) {
  return (
    <div key={step} className={direction > 0 ? 'tavrel-slide-from-right' : 'tavrel-slide-from-left'}>
      {children}
    </div>
  );
}

export function SwitchLink({
  question,
  link,
  onClick,
  testId,
}: {
  question: string;
  link: string;
  onClick(): void;
  testId: string;
}) {
  return (
    <p className="mt-6 text-center text-sm text-muted-foreground">
      {question}{' '}
      <button type="button" onClick={onClick} className="font-medium text-primary hover:underline" data-testid={testId}>
        {link}
      </button>
    </p>
  );
}
