import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { CHAT_EMBED_PAGE } from './chatSettings';

/** Newest application version per platform, as the remote configuration names it. */
export interface RemoteVersions {
  windows?: string | null;
  macos?: string | null;
  android?: string | null;
  ios?: string | null;
  linux?: string | null;
}

/** What init_oss_config answers; the page reads only some of it. */
export interface OssConfig {
  bestApi?: string;
  apiPath?: string;
  crispId?: string | null;
  inviteCode?: string | null;
  isEmailVerify?: boolean;
  isInviteForce?: boolean;
  emailWhitelistSuffix?: string[] | null;
  appDescription?: string | null;
  version?: RemoteVersions | null;
  download?: string | null;
  notes?: string | null;
  [extra: string]: unknown;
}

export interface OssConfigContextValue {
  config: OssConfig | null;
  setConfig(config: OssConfig | null): void;
  buildChatUrl(email?: string | null, uuid?: string | null): string | null;
}

function isWebAddress(text: string): boolean {
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}

/** The support chat address for an account, or null without a chat identifier. */
export function buildChatUrl(config: OssConfig | null, email?: string | null, uuid?: string | null): string | null {
  const crispId = typeof config?.crispId === 'string' ? config.crispId : '';
  if (!crispId) return null;
  const query = new URLSearchParams();
  if (isWebAddress(crispId)) {
    if (email) query.append('email', email);
    if (uuid) query.append('uuid', uuid);
    const text = query.toString();
    return text ? `${crispId}?${text}` : crispId;
  }
  query.append('website_id', crispId);
  if (email) query.append('user_email', email);
  if (uuid) query.append('user_nickname', uuid);
  return `${CHAT_EMBED_PAGE}?${query.toString()}`;
}

const OssConfigContext = createContext<OssConfigContextValue | null>(null);

/** Hands the remote configuration, once the session flow has loaded it, to every screen below. */
export function OssConfigProvider({
  children,
  initialConfig = null,
}: {
  children: ReactNode;
  initialConfig?: OssConfig | null;
}) {
  const [config, setConfigState] = useState<OssConfig | null>(initialConfig);
  const setConfig = useCallback((next: OssConfig | null) => setConfigState(next), []);
  const build = useCallback(
    (email?: string | null, uuid?: string | null) => buildChatUrl(config, email, uuid),
    [config],
  );
  const value = useMemo(() => ({ config, setConfig, buildChatUrl: build }), [config, setConfig, build]);
  return <OssConfigContext.Provider value={value}>{children}</OssConfigContext.Provider>;
}

export function useOssConfig(): OssConfigContextValue {
  const ctx = useContext(OssConfigContext);
  if (!ctx) throw new Error('useOssConfig must be used within an OssConfigProvider');
  return ctx;
}
