import type { ReactNode } from 'react';
import { ShieldCheck } from 'lucide-react';
import { APP_ICON_PATH } from '../../boot/appConfig';
import { TitleBar } from '../../shared/components/TitleBar';
import { VersionFooter } from '../startup/StartupViews';

/** The frame of the sign-in and registration forms. */
export function AuthLayout({ children }: { children: ReactNode }) {
  return (
    <div className="flex h-full w-full flex-col" data-testid="auth-layout">
      <TitleBar className="absolute inset-x-0 top-0 z-10" />
      <div className="flex min-h-0 flex-1">
        <div className="relative flex w-full items-center justify-center overflow-y-auto px-6 py-10 lg:w-1/2">
          <div className="w-full max-w-md">{children}</div>
          <VersionFooter />
        </div>
        <div
          className="relative hidden w-1/2 items-center justify-center overflow-hidden border-l bg-secondary/30 lg:flex"
          aria-hidden
        >
          <div className="absolute h-80 w-80 motion-decor animate-[spin_20s_linear_infinite] rounded-full border border-dashed border-primary/30" />
          <div className="absolute h-60 w-60 motion-decor animate-[spin_25s_linear_infinite_reverse] rounded-full border border-primary/20" />
          <div className="relative flex flex-col items-center gap-4 text-center">
            <div className="flex h-20 w-20 items-center justify-center rounded-2xl bg-primary/15">
              <img src={APP_ICON_PATH} alt="" width={48} height={48} draggable={false} />
            </div>
            <h2 className="flex items-center gap-2 text-2xl font-semibold">
              <ShieldCheck className="h-6 w-6 text-primary" />
              Secure Access
            </h2>
            <p className="max-w-xs text-sm text-muted-foreground">Your privacy, protected by end-to-end encryption.</p>
          </div>
        </div>
      </div>
    </div>
  );
}
