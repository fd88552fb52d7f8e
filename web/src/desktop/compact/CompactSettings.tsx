import { useRef, useState, type ReactNode } from 'react';
import {
  Bell,
  Check,
  ChevronRight,
  FileText,
  Gift,
  Globe,
  HelpCircle,
  LogOut,
  Receipt,
  ShieldCheck,
  User as UserIcon,
} from 'lucide-react';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { LANGUAGES, languageChoices, type Language } from '../../boot/i18n/languages';
import { formatTimeLeft } from '../../shared/lib/format';
import type { User } from '../../shared/lib/records';
import { formatSize, shareBarClass, usageOf } from './compactFormat';
import { slideDown, useFadeIn, useSlideUp } from './slide';
import { dragProps } from './HomeTab';
import { useEscape } from '../../shared/hooks/useEscape';
import { localeOf } from '../../boot/i18n/words';

/** The languages the compact settings offer, in this order: all but Dutch and Portuguese. */
export const COMPACT_LANGUAGES = languageChoices(LANGUAGES.filter((code) => code !== 'nl' && code !== 'pt'));

export type CompactTarget = 'orders' | 'invite' | 'notices' | 'traffic-log' | 'support';

export interface CompactSettingsProps {
  user: User | null;
  onLogout(): void;
  onNavigate(target: CompactTarget | string): void;
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="space-y-1.5">
      <h3 className="px-1 text-xs font-semibold uppercase tracking-wide text-muted-foreground">{title}</h3>
      <div className="divide-y divide-border/40 overflow-hidden rounded-xl border border-border/60 bg-card/60">
        {children}
      </div>
    </section>
  );
}

function Row({
  icon,
  label,
  value,
  onClick,
}: {
  icon: ReactNode;
  label: string;
  value?: ReactNode;
  onClick?: () => void;
}) {
  const body = (
    <>
      <span className="text-muted-foreground">{icon}</span>
      <span className="min-w-0 flex-1 truncate text-left text-sm">{label}</span>
      {value !== undefined && <span className="shrink-0 text-sm text-muted-foreground">{value}</span>}
      {onClick && <ChevronRight className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />}
    </>
  );
  return onClick ? (
    <button
      type="button"
      onClick={onClick}
      className="flex w-full items-center gap-3 px-3 py-3 transition-colors hover:bg-white/5"
    >
      {body}
    </button>
  ) : (
    <div className="flex w-full items-center gap-3 px-3 py-3">{body}</div>
  );
}

/** The settings tab of the compact dashboard: account, account panels, language, sign-out. */
export function CompactSettings({ user, onLogout, onNavigate }: CompactSettingsProps) {
  const { t, language, setLanguage } = useLanguage();
  const [sheetOpen, setSheetOpen] = useState(false);
  const usage = usageOf(user);
  const current = COMPACT_LANGUAGES.find((l) => l.code === language) ?? COMPACT_LANGUAGES[0];

  return (
    <div className="relative flex h-full min-h-0 flex-col" data-testid="compact-settings">
      <div className="h-3 shrink-0" {...dragProps} aria-hidden />
      <div className="min-h-0 flex-1 space-y-4 overflow-y-auto px-4 pb-6 pt-1 scrollbar-thin">
        <div className="rounded-xl border border-border/60 bg-card/60 p-4" data-testid="account-card">
          <div className="flex items-center gap-3">
            <span className="flex h-11 w-11 shrink-0 items-center justify-center rounded-full bg-primary/15 text-primary">
              <UserIcon className="h-5 w-5" />
            </span>
            <div className="min-w-0">
              <div className="truncate font-semibold">{user?.email || t('guest')}</div>
              <div
                className="truncate text-xs text-muted-foreground"
                title={user?.plan_name || undefined}
                data-verbatim={user?.plan_name ? '' : undefined}
              >
                {user?.plan_name || t('free_plan_label')}
              </div>
            </div>
          </div>
          <div className="mt-4 flex items-center justify-between text-xs">
            <span className="text-muted-foreground">{t('traffic_used')}</span>
            <span className="tabular-nums">
              {formatSize(usage.used)} / {formatSize(usage.total)}
            </span>
          </div>
          <div className="mt-1.5 h-1.5 overflow-hidden rounded-full bg-muted">
            <div className={`h-full rounded-full ${shareBarClass(usage.share)}`} style={{ width: `${usage.share}%` }} />
          </div>
          <div className="mt-3 grid grid-cols-2 gap-2 text-xs">
            <div>
              <div className="text-muted-foreground">{t('expires')}</div>
              <div className="font-medium">{formatTimeLeft(user?.expired_at, t, language)}</div>
            </div>
            <div>
              <div className="text-muted-foreground">{t('reset_day')}</div>
              <div className="font-medium">{user?.reset_day ?? '-'}</div>
            </div>
          </div>
        </div>

        <Section title={t('account')}>
          <Row icon={<Receipt className="h-4 w-4" />} label={t('orders')} onClick={() => onNavigate('orders')} />
          <Row icon={<Gift className="h-4 w-4" />} label={t('invite')} onClick={() => onNavigate('invite')} />
        </Section>

        <Section title={t('features')}>
          <Row
            icon={<ShieldCheck className="h-4 w-4" />}
            label={t('ad_blocking_setting')}
            // A state to read, not a switch: the feature has no setting here.
            value={
              <span className="inline-flex items-center gap-1 rounded-full bg-accent/15 px-2 py-0.5 text-xs text-accent">
                <Check className="h-3 w-3" aria-hidden />
                {t('on')}
              </span>
            }
          />
        </Section>

        <Section title={t('general')}>
          <Row
            icon={<Globe className="h-4 w-4" />}
            label={t('language')}
            value={
              <span data-testid="language-value">
                {current.flag} {current.label}
              </span>
            }
            onClick={() => setSheetOpen(true)}
          />
          <Row icon={<Bell className="h-4 w-4" />} label={t('notifications')} onClick={() => onNavigate('notices')} />
          <Row
            icon={<FileText className="h-4 w-4" />}
            label={t('traffic_logs')}
            onClick={() => onNavigate('traffic-log')}
          />
          <Row
            icon={<HelpCircle className="h-4 w-4" />}
            label={t('help_support')}
            onClick={() => onNavigate('support')}
          />
        </Section>

        <button
          type="button"
          onClick={onLogout}
          className="flex w-full items-center justify-center gap-2 rounded-xl border border-destructive/40 py-3 text-sm font-medium text-destructive transition-colors hover:bg-destructive/10"
        >
          <LogOut className="h-4 w-4" aria-hidden />
          {t('sign_out')}
        </button>
      </div>

      {sheetOpen && (
        <LanguageSheet
          current={current.code}
          title={t('language')}
          onClose={() => setSheetOpen(false)}
          onChoose={(code) => {
            setLanguage(code);
            setSheetOpen(false);
          }}
        />
      )}
    </div>
  );
}

function LanguageSheet({
  current,
  title,
  onClose,
  onChoose,
}: {
  current: Language;
  title: string;
  onClose(): void;
  onChoose(code: Language): void;
}) {
  const sheet = useRef<HTMLDivElement>(null);
  const backdrop = useRef<HTMLDivElement>(null);
  useSlideUp(sheet);
  useFadeIn(backdrop);
  useEscape(() => slideDown(sheet.current, onClose));
  return (
    <div className="fixed inset-0 z-50 flex flex-col justify-end" data-testid="language-sheet" data-overlay>
      <div
        ref={backdrop}
        className="absolute inset-0 bg-black/50"
        onClick={() => slideDown(sheet.current, onClose)}
        aria-hidden
      />
      <div
        ref={sheet}
        className="safe-area-bottom relative max-h-[70vh] overflow-y-auto rounded-t-2xl border-t border-border/60 bg-popover p-4 shadow-2xl"
      >
        <div className="mx-auto mb-3 h-1 w-10 rounded-full bg-muted-foreground/40" />
        <h3 className="mb-2 text-base font-semibold">{title}</h3>
        <div role="listbox" aria-label={title}>
          {COMPACT_LANGUAGES.map((l) => (
            <button
              key={l.code}
              type="button"
              role="option"
              aria-selected={l.code === current}
              onClick={() => onChoose(l.code)}
              className={`flex w-full items-center gap-3 rounded-lg px-3 py-3 text-left text-sm transition-colors hover:bg-white/5 ${l.code === current ? 'text-primary' : ''}`}
            >
              <span className="text-lg" aria-hidden>
                {l.flag}
              </span>
              <span className="flex-1" lang={localeOf(l.code)}>
                {l.label}
              </span>
              {l.code === current && <Check className="h-4 w-4" aria-hidden />}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
