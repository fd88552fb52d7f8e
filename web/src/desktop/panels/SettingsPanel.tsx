import { useState, type ReactNode } from 'react';
import {
  Bell,
  BarChart3,
  Check,
  ChevronDown,
  ChevronRight,
  FolderOpen,
  Gift,
  Globe,
  Headphones,
  LogOut,
  Moon,
  Palette,
  Receipt,
  ShoppingCart,
  Sun,
  User as UserIcon,
  X,
  Zap,
} from 'lucide-react';
import { DRAG_REGION_ATTR } from '../../boot/dragRegion';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { fill, localeOf } from '../../boot/i18n/words';
import { useThemeContext, useThemes } from '../../boot/themes/ThemeProvider';
import type { Theme } from '../../boot/themes/themes';
import { invoke } from '../../ipc';
import { Button } from '../../shared/components/Button';
import { PANEL_CLASS_MOBILE } from '../../shared/components/sidePanelClasses';
import { PANEL_FILL_CLASS, PANEL_HEADER_CLASS } from './account/AccountPanelFrame';
import { useIsMobile } from '../../shared/hooks/useIsMobile';
import { formatBytes, formatTimeLeft } from '../../shared/lib/format';
import { isWebAddress } from '../../shared/shop/checkout';
import type { PanelProps } from '../views';
import { BUILTIN_SUPPORT_LINK } from '../../shared/remoteConfig/chatSettings';
import { accountServiceTiles, settingsLanguageOptions, usagePercent } from './settings/options';
import { openLink } from '../../shared/lib/openLink';

const dragProps = { [DRAG_REGION_ATTR]: '' };

const TILE_ICONS: Record<string, ReactNode> = {
  shop: <ShoppingCart className="h-5 w-5" />,
  'traffic-log': <BarChart3 className="h-5 w-5" />,
  orders: <Receipt className="h-5 w-5" />,
  support: <Headphones className="h-5 w-5" />,
  invite: <Gift className="h-5 w-5" />,
  notices: <Bell className="h-5 w-5" />,
};

export interface SettingsPanelProps extends Partial<PanelProps> {
  onClose(): void;
  /** The support link the support tile opens; the built-in one when absent. */
  supportLink?: string;
}

function ThemeSwatch({ theme, current, onPick }: { theme: Theme; current: boolean; onPick(): void }) {
  const c = theme.colors;
  const outline = theme.type === 'dark' ? 'ring-white/30' : 'ring-black/30';
  return (
    <button
      type="button"
      onClick={onPick}
      aria-pressed={current}
      data-testid="theme-option"
      className={`flex items-center gap-2 rounded-lg border px-2.5 py-2 text-left text-xs transition-colors ${
        current ? 'border-primary bg-primary/10' : 'border-border/50 hover:bg-foreground/5'
      }`}
    >
      <span className="flex shrink-0 gap-0.5">
        <span className={`h-3 w-3 rounded-sm ring-1 ${outline}`} style={{ background: `hsl(${c.background})` }} />
        <span className="h-3 w-3 rounded-sm" style={{ background: `hsl(${c.primary})` }} />
        <span className="h-3 w-3 rounded-sm" style={{ background: `hsl(${c.accent})` }} />
      </span>
      <span className="min-w-0 flex-1 truncate text-foreground">{theme.name}</span>
      {current && <Check className="h-3.5 w-3.5 shrink-0 text-primary" />}
    </button>
  );
}

/** Settings: the account, its services, the colour theme, the language and the cache folder. */
export default function SettingsPanel({
  onClose,
  user = null,
  onLogout,
  viewToggle,
  supportLink = BUILTIN_SUPPORT_LINK,
}: SettingsPanelProps) {
  const { t, language, setLanguage } = useLanguage();
  const { theme, themeIndex, setThemeIndex, isDark } = useThemeContext();
  // The table of twenty is fetched when the settings open, not with the page.
  const themes = useThemes();
  const isMobile = useIsMobile();
  const [openList, setOpenList] = useState<'none' | 'theme' | 'language'>('none');

  const total = user?.transfer_enable ?? 0;
  const used = user ? (user.upload_traffic ?? 0) + (user.download_traffic ?? 0) : 0;
  const percent = user ? usagePercent(used, total) : 0;
  const languageOption = settingsLanguageOptions.find((o) => o.code === language) ?? settingsLanguageOptions[0];

  const tile = (t_: (typeof accountServiceTiles)[number]) => {
    if ('view' in t_.action) {
      const view = t_.action.view;
      viewToggle?.(view);
    } else {
      // The system browser, not the page's own window: the web view has no second page window.
      if (isWebAddress(supportLink)) void openLink(supportLink);
    }
  };

  const themeGroups: Array<['dark' | 'light', string]> = [
    ['dark', t('theme_dark')],
    ['light', t('theme_light')],
  ];

  return (
    <div className={isMobile ? PANEL_CLASS_MOBILE : PANEL_FILL_CLASS} data-testid="panel-settings">
      <div className={`${PANEL_HEADER_CLASS} justify-between`} {...dragProps}>
        <h2 className="text-base font-semibold text-foreground">{t('settings')}</h2>
        <button
          type="button"
          aria-label={t('close')}
          onClick={onClose}
          className="rounded-md p-1.5 text-muted-foreground hover:bg-foreground/5 hover:text-foreground"
        >
          <X className="h-4 w-4" />
        </button>
      </div>

      <div className="min-h-0 flex-1 overflow-y-auto scrollbar-thin">
        <div className="mx-auto flex max-w-2xl flex-col gap-5 p-5">
          <div className="flex items-center gap-4 rounded-xl border border-border/60 bg-card/60 p-4">
            <span className="flex h-12 w-12 shrink-0 items-center justify-center rounded-full bg-primary/15 text-primary">
              <UserIcon className="h-6 w-6" />
            </span>
            <div className="min-w-0">
              <p className="truncate text-sm font-medium text-foreground" data-testid="settings-email">
                {user?.email ?? t('not_signed_in')}
              </p>
              <span className="mt-1 inline-flex items-center gap-1 rounded-full bg-primary/15 px-2 py-0.5 text-xs text-primary">
                <Zap className="h-3 w-3" />
                <span data-verbatim={user?.plan_name ? '' : undefined}>{user?.plan_name || t('free_plan')}</span>
              </span>
            </div>
          </div>

          {user && (
            <div className="space-y-2 rounded-xl border border-border/60 bg-card/60 p-4" data-testid="settings-usage">
              <div className="flex items-center justify-between text-sm">
                <span className="text-muted-foreground">{t('traffic_usage')}</span>
                <span className="text-foreground">
                  {formatBytes(used)} / {formatBytes(total)}
                </span>
              </div>
              <div className="h-2 overflow-hidden rounded-full bg-secondary">
                <div
                  className="h-full rounded-full bg-primary transition-all"
                  style={{ width: `${percent}%` }}
                  data-testid="usage-bar"
                />
              </div>
              <div className="flex items-center justify-between text-xs text-muted-foreground">
                <span>{fill(t('remaining_value'), { value: formatBytes(Math.max(0, total - used)) })}</span>
                <span>{fill(t('expires_value'), { value: formatTimeLeft(user.expired_at, t, language) })}</span>
              </div>
            </div>
          )}

          <section>
            <h3 className="mb-2 text-xs font-medium tracking-wide text-muted-foreground uppercase">
              {t('account_services')}
            </h3>
            <div className="grid grid-cols-3 gap-2">
              {accountServiceTiles.map((item) => (
                <button
                  key={item.id}
                  type="button"
                  onClick={() => tile(item)}
                  data-testid={`tile-${item.id}`}
                  className="group flex items-center gap-2 rounded-xl border border-border/60 bg-card/60 px-3 py-3 text-sm text-foreground transition-colors hover:border-primary/40 hover:bg-primary/5"
                >
                  <span className="text-primary">{TILE_ICONS[item.id]}</span>
                  <span className="min-w-0 flex-1 text-left leading-tight break-words">{t(item.label)}</span>
                  <ChevronRight className="h-4 w-4 text-muted-foreground opacity-0 transition-opacity group-hover:opacity-100" />
                </button>
              ))}
            </div>
          </section>

          <section>
            <h3 className="mb-2 text-xs font-medium tracking-wide text-muted-foreground uppercase">{t('general')}</h3>
            <div className="divide-y divide-border/60 overflow-hidden rounded-xl border border-border/60 bg-card/60">
              <div>
                <button
                  type="button"
                  onClick={() => setOpenList((l) => (l === 'theme' ? 'none' : 'theme'))}
                  aria-expanded={openList === 'theme'}
                  data-testid="theme-row"
                  className="flex w-full items-center gap-3 px-4 py-3 text-left hover:bg-foreground/5"
                >
                  <Palette className="h-5 w-5 text-primary" />
                  <span className="min-w-0 flex-1">
                    <span className="block text-sm text-foreground">{t('theme_colors')}</span>
                    <span className="flex items-center gap-1 text-xs text-muted-foreground">
                      {isDark ? <Moon className="h-3 w-3" /> : <Sun className="h-3 w-3" />}
                      {theme.name}
                    </span>
                  </span>
                  <span className="h-3 w-3 rounded-full" style={{ background: `hsl(${theme.colors.primary})` }} />
                  <span className="h-3 w-3 rounded-full" style={{ background: `hsl(${theme.colors.accent})` }} />
                  <ChevronDown
                    className={`h-4 w-4 text-muted-foreground transition-transform ${openList === 'theme' ? 'rotate-180' : ''}`}
                  />
                </button>
                {openList === 'theme' && (
                  <div
                    className="max-h-[400px] space-y-3 overflow-y-auto border-t border-border/60 p-3 scrollbar-thin"
                    data-testid="theme-list"
                  >
                    {themeGroups.map(([type, heading]) => (
                      <div key={type}>
                        <p className="mb-1.5 text-xs text-muted-foreground">{heading}</p>
                        <div className="grid grid-cols-2 gap-1.5">
                          {themes.map((th, index) =>
                            th.type === type ? (
                              <ThemeSwatch
                                key={th.id}
                                theme={th}
                                current={index === themeIndex}
                                onPick={() => {
                                  setThemeIndex(index);
                                  setOpenList('none');
                                }}
                              />
                            ) : null,
                          )}
                        </div>
                      </div>
                    ))}
                  </div>
                )}
              </div>

              <div>
                <button
                  type="button"
                  onClick={() => setOpenList((l) => (l === 'language' ? 'none' : 'language'))}
                  aria-expanded={openList === 'language'}
                  data-testid="language-row"
                  className="flex w-full items-center gap-3 px-4 py-3 text-left hover:bg-foreground/5"
                >
                  <Globe className="h-5 w-5 text-primary" />
                  <span className="flex-1 text-sm text-foreground">{t('language')}</span>
                  <span className="text-xs text-muted-foreground" lang={localeOf(languageOption.code)}>
                    {languageOption.label}
                  </span>
                  <ChevronDown
                    className={`h-4 w-4 text-muted-foreground transition-transform ${openList === 'language' ? 'rotate-180' : ''}`}
                  />
                </button>
                {openList === 'language' && (
                  <div
                    className="max-h-[300px] overflow-y-auto border-t border-border/60 py-1 scrollbar-thin"
                    data-testid="language-list"
                  >
                    {settingsLanguageOptions.map((o) => {
                      const current = o.code === language;
                      return (
                        <button
                          key={o.code}
                          type="button"
                          onClick={() => {
                            setLanguage(o.code);
                            setOpenList('none');
                          }}
                          aria-pressed={current}
                          className={`flex w-full items-center gap-3 px-4 py-2 text-left text-sm ${
                            current ? 'bg-primary/10 text-primary' : 'text-foreground hover:bg-foreground/5'
                          }`}
                        >
                          <span aria-hidden>{o.flag}</span>
                          <span className="flex-1" lang={localeOf(o.code)}>
                            {o.label}
                          </span>
                          {current && <span className="h-2 w-2 rounded-full bg-primary" />}
                        </button>
                      );
                    })}
                  </div>
                )}
              </div>

              <button
                type="button"
                onClick={() => void invoke('open_cache_dir').catch(() => {})}
                className="flex w-full items-center gap-3 px-4 py-3 text-left hover:bg-foreground/5"
              >
                <FolderOpen className="h-5 w-5 text-primary" />
                <span className="flex-1 text-sm text-foreground">{t('open_cache')}</span>
                <ChevronRight className="h-4 w-4 text-muted-foreground" />
              </button>
            </div>
          </section>

          {onLogout && (
            <Button variant="destructive" size="lg" className="w-full" onClick={onLogout}>
              <LogOut className="h-5 w-5" />
              {t('logout')}
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}
