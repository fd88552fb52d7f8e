// Where the support chat lives. The remote configuration's `crispId` may name a full chat address
// or only a chat site identifier; an identifier is appended to the chat service's embed page.

/** The chat service's embed page that a site identifier is handed to. */
export const CHAT_EMBED_PAGE = 'https://go.crisp.chat/chat/embed/';

/** Used when no chat address can be built (no configuration, or no `crispId` in it). */
export const BUILTIN_SUPPORT_LINK = 'https://tavrel.app/support';

/** Address markers of messenger and social sites that refuse to be shown in a frame. */
export const UNFRAMEABLE_MARKERS: readonly string[] = ['t.me/', 'telegram', 'twitter.com', 'facebook.com'];

export function isEmbeddable(address: string): boolean {
  return !UNFRAMEABLE_MARKERS.some((marker) => address.includes(marker));
}

/**
 * Whether the page's own content security policy lets a frame load `address`. The policy is fixed
 * when the page loads; a chat address it does not name would only show a blank frame, so the
 * panel offers the address outside instead. A page without a policy frames anything.
 */
export function frameAllowedByPage(address: string, doc: Document = document): boolean {
  const meta = doc.querySelector('meta[http-equiv="Content-Security-Policy" i]');
  const policy = meta?.getAttribute('content');
  if (!policy) return true;
  const directives = policy.split(';').map((d) => d.trim().split(/\s+/));
  const frame =
    directives.find((d) => d[0] === 'frame-src') ??
    directives.find((d) => d[0] === 'child-src') ??
    directives.find((d) => d[0] === 'default-src');
  if (!frame) return true;
  let origin: string;
  try {
    origin = new URL(address).origin;
  } catch {
    return false;
  }
  return frame.slice(1).some((source) => source === '*' || source.replace(/\/$/, '') === origin);
}
