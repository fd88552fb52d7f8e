import { invoke } from '../../ipc';
import type { PlatformName } from '../../boot/platform';
import type { Notice } from '../../shared/lib/records';
import type { OssConfig } from '../../shared/remoteConfig/OssConfigProvider';

// What the root checks shortly after it shows the signed-in view: an important notice from the
// panel (at most once per 12 hours) and a newer version of the application for this platform.

export const IMPORTANT_MARKER = '【重要】';
export const NOTICE_KEY_PREFIX = 'important_notice_shown_';
export const NOTICE_REPEAT_MS = 43_200_000;
export const CHECK_DELAY_MS = 1000;

export interface UpdateOffer {
  version: string;
  notes: string | null;
  download: string | null;
}

function noticeList(answer: unknown): Notice[] {
  if (Array.isArray(answer)) return answer as Notice[];
  const data = answer && typeof answer === 'object' ? (answer as { data?: unknown }).data : undefined;
  return Array.isArray(data) ? (data as Notice[]) : [];
}

/** The first important notice, when it is due; records that it was shown. */
export function dueImportantNotice(answer: unknown, storage: Storage, nowMs: number = Date.now()): Notice | null {
  const notice = noticeList(answer).find((n) => n && typeof n.title === 'string' && n.title.includes(IMPORTANT_MARKER));
  if (!notice) return null;
  const key = NOTICE_KEY_PREFIX + String(notice.id);
  const stored = storage.getItem(key);
  const last = stored === null ? NaN : Number(stored);
  if (stored !== null && Number.isFinite(last) && nowMs - last <= NOTICE_REPEAT_MS) return null;
  storage.setItem(key, String(nowMs));
  return notice;
}

export async function checkImportantNotice(storage: Storage = window.localStorage): Promise<Notice | null> {
  try {
    return dueImportantNotice(await invoke('get_notices'), storage);
  } catch {
    return null;
  }
}

function versionPart(text: string | undefined): number {
  // A part that is not a plain number counts by its leading digits ("3-beta" as 3), else 0.
  const match = /^\s*(\d+)/.exec(text ?? '');
  return match ? Number(match[1]) : 0;
}

/** True when `candidate` is newer than `running`, part by part from the left. */
export function isNewerVersion(candidate: string, running: string): boolean {
  const a = candidate.trim().replace(/^v/i, '').split('.');
  const b = running.trim().replace(/^v/i, '').split('.');
  for (let i = 0; i < Math.max(a.length, b.length); i += 1) {
    const x = versionPart(a[i]);
    const y = versionPart(b[i]);
    if (x !== y) return x > y;
  }
  return false;
}

const DESKTOP_FIELDS: Partial<Record<PlatformName, keyof NonNullable<OssConfig['version']>>> = {
  windows: 'windows',
  macos: 'macos',
  linux: 'linux',
  android: 'android',
  ios: 'ios',
};

/** The update to offer, or null: a malformed record offers nothing. */
export function updateOffer(
  config: OssConfig | null,
  platform: PlatformName | null,
  running: string,
): UpdateOffer | null {
  try {
    const versions = config?.version;
    if (!versions || typeof versions !== 'object' || !platform) return null;
    const field = DESKTOP_FIELDS[platform];
    const entry = field ? versions[field] : undefined;
    if (typeof entry !== 'string' || !entry.trim() || !isNewerVersion(entry, running)) return null;
    return {
      version: entry,
      notes: typeof config?.notes === 'string' ? config.notes : null,
      download: typeof config?.download === 'string' && config.download ? config.download : null,
    };
  } catch {
    return null;
  }
}

function isWebAddress(url: string): boolean {
  try {
    const parsed = new URL(url);
    return parsed.protocol === 'http:' || parsed.protocol === 'https:';
  } catch {
    return false;
  }
}

/**
 * Opens a web address in the system browser; when that fails, in a separate page window. The
 * application's own window is never navigated away, and only http and https are opened at all.
 */
export async function openOutside(url: string): Promise<void> {
  if (!isWebAddress(url)) return;
  try {
    await invoke('open_external_url', { url });
  } catch {
    try {
      window.open(url, '_blank', 'noopener,noreferrer');
    } catch {
      /* nothing else to try */
    }
  }
}
