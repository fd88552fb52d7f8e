import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Cable, Gift, Headphones, ListChecks, Settings } from 'lucide-react';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { isDevModeEnabled, unlockDevMode } from '../../boot/guard';
import { readPlatformName } from '../../boot/platform';
import { invoke } from '../../ipc';
import type { User } from '../../shared/lib/records';
import { useOssConfig } from '../../shared/remoteConfig/OssConfigProvider';
import { BUILTIN_SUPPORT_LINK } from '../../shared/remoteConfig/chatSettings';
import { openLink } from '../../shared/lib/openLink';
import { useOptionalToast } from '../../shared/toast/ToastProvider';
import type { ViewName } from '../views';

export const DEV_MODE_CLICKS = 10;
export const DEV_MODE_RESET_MS = 3000;
export interface SideRailProps {
  view: ViewName;
  viewToggle(view: ViewName): void;
  user: User | null;
}

type ChatUrlBuilder = (email?: string | null, uuid?: string | null) => string | null;

/**
 * Opens the support chat in the in-app browser where there is one, else in the system browser.
 * Without a chat in the remote configuration, `onNoChat` tells the user before the built-in support
 * page opens; an address nothing could open is reported by the link opener.
 */
export async function openSupport(
  user: User | null,
  buildChatUrl: ChatUrlBuilder,
  supportLink: string = BUILTIN_SUPPORT_LINK,
  onNoChat?: () => void,
): Promise<void> {
  const url = buildChatUrl(user?.email, user?.uuid);
  if (!url) {
    onNoChat?.();
    await openLink(supportLink);
    return;
  }
  const platform = readPlatformName();
  if (platform === 'macos' || platform === 'windows' || platform === 'linux') {
    try {
      await invoke('open_browser', { url });
    } catch {
      await openLink(url);
    }
  } else {
    await openLink(url);
  }
}

function RailItem({
  active,
  label,
  onClick,
  icon,
  ...rest
}: {
  active: boolean;
  label: string;
  onClick(): void;
  icon: ReactNode;
  [k: string]: unknown;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      className={`flex w-16 flex-col items-center gap-1 rounded-xl py-2 text-[11px] transition-colors ${
        active ? 'bg-primary/20 text-foreground' : 'text-muted-foreground hover:bg-foreground/5 hover:text-foreground'
      }`}
      aria-pressed={active}
      {...rest}
    >
      {icon}
      <span className="line-clamp-2 max-w-full px-0.5 text-center text-[10px] leading-tight">{label}</span>
    </button>
  );
}

export function SideRail({ view, viewToggle, user }: SideRailProps) {
  const { t } = useLanguage();
  const { buildChatUrl } = useOssConfig();
  const toast = useOptionalToast();
  const noChat = () => toast?.info(t('support_not_configured'));
  const [unlocked, setUnlocked] = useState(isDevModeEnabled);
  const count = useRef(0);
  const reset = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      if (reset.current) clearTimeout(reset.current);
    },
    [],
  );

  const onSettingsContextMenu = (e: React.MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    if (unlocked) return;
    if (reset.current) clearTimeout(reset.current);
    reset.current = null;
    count.current += 1;
    if (count.current >= DEV_MODE_CLICKS) {
      count.current = 0;
      unlockDevMode();
      setUnlocked(true);
    } else {
      reset.current = setTimeout(() => {
        count.current = 0;
        reset.current = null;
      }, DEV_MODE_RESET_MS);
    }
  };

  const icon = 'h-5 w-5';
  return (
    <nav
      className="flex h-full w-20 shrink-0 flex-col items-center gap-2 border-l border-border/60 bg-card/40 pt-10 pb-4"
      data-testid="side-rail"
    >
      <RailItem
        active={view === 'rules'}
        label={t('rail_rules')}
        icon={<ListChecks className={icon} />}
        onClick={() => viewToggle('rules')}
        data-testid="rail-rules"
      />
      <RailItem
        active={view === 'connections'}
        label={t('kill_switch')}
        icon={<Cable className={icon} />}
        onClick={() => viewToggle('connections')}
        data-testid="rail-connections"
      />
      <RailItem
        active={false}
        label={t('online_support')}
        icon={<Headphones className={icon} />}
        onClick={() => void openSupport(user, buildChatUrl, BUILTIN_SUPPORT_LINK, noChat)}
        data-testid="rail-support"
      />
      <RailItem
        active={view === 'invite'}
        label={t('my_invites')}
        icon={<Gift className={icon} />}
        onClick={() => viewToggle('invite')}
        data-testid="rail-invite"
      />
      <div className="flex-1" />
      <button
        type="button"
        onClick={() => viewToggle('settings')}
        onContextMenu={onSettingsContextMenu}
        title={unlocked ? t('dev_mode_unlocked') : t('dev_mode_hint')}
        aria-pressed={view === 'settings'}
        className={`flex w-[76px] flex-col items-center gap-1 rounded-xl py-2 text-[11px] transition-colors ${
          view === 'settings'
            ? 'bg-primary/20 text-foreground'
            : 'text-muted-foreground hover:bg-foreground/5 hover:text-foreground'
        }`}
        data-testid="rail-settings"
      >
        <Settings className={icon} />
        <span className="line-clamp-2 max-w-full px-0.5 text-center text-[10px] leading-tight">{t('settings')}</span>
      </button>
    </nav>
  );
}
