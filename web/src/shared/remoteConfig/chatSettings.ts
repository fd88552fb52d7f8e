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
 * The page's own document that frames the chat. The page's policy frames nothing from elsewhere
 * and cannot be widened after it loaded, while the chat's address arrives later with the remote
 * configuration; the native half answers this document, when the chat is opened, with a policy
 * naming exactly the configured chat's origin (see src/shell/chat_frame.hpp).
 */
export const CHAT_FRAME_PATH = '/support-chat';

const PLAIN_HOST = /^(?:[a-z0-9.-]+|\[[0-9a-f:]+\])$/;

function webOrigin(address: string): string | null {
  try {
    const url = new URL(address);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    return PLAIN_HOST.test(url.hostname) ? url.origin : null;
  } catch {
    return null;
  }
}

/**
 * The origin the native half lets the chat frame document load, for the configuration's
 * `crispId`: a full http(s) address gives its own, a site identifier the chat service's; null
 * without a chat, or for an address whose host is not plain letters, digits, dots and dashes.
 */
export function chatFrameOrigin(crispId: string | null | undefined): string | null {
  if (!crispId) return null;
  try {
    const { protocol } = new URL(crispId);
    if (protocol === 'http:' || protocol === 'https:') return webOrigin(crispId);
  } catch {
    /* a site identifier */
  }
  return new URL(CHAT_EMBED_PAGE).origin;
}

function frameDirective(doc: Document): string[] | null {
  const meta = doc.querySelector('meta[http-equiv="Content-Security-Policy" i]');
  const policy = meta?.getAttribute('content');
  if (!policy) return null;
  const directives = policy.split(';').map((d) => d.trim().split(/\s+/));
  return (
    directives.find((d) => d[0] === 'frame-src') ??
    directives.find((d) => d[0] === 'child-src') ??
    directives.find((d) => d[0] === 'default-src') ??
    null
  );
}

/**
 * Whether the page's own content security policy lets a frame load `address`. The policy is fixed
 * when the page loads; a frame it does not allow would only stay blank. A page without a policy
 * frames anything.
 */
export function frameAllowedByPage(address: string, doc: Document = document): boolean {
  const frame = frameDirective(doc);
  if (!frame) return true;
  let origin: string;
  try {
    origin = new URL(address, doc.location?.href).origin;
  } catch {
    return false;
  }
  const own = doc.location?.origin;
  return frame
    .slice(1)
    .some(
      (source) => source === '*' || (source === "'self'" && origin === own) || source.replace(/\/$/, '') === origin,
    );
}

/**
 * What the support frame loads for the chat `address` built from the configuration's `crispId`:
 * the address itself where the page's policy allows it, else the page's own chat frame document
 * when the address lies on the configured chat's origin, else null (offered outside).
 */
export function chatFrameSource(
  address: string,
  crispId: string | null | undefined,
  doc: Document = document,
): string | null {
  if (frameAllowedByPage(address, doc)) return address;
  const origin = chatFrameOrigin(crispId);
  if (!origin || webOrigin(address) !== origin) return null;
  const wrapper = `${CHAT_FRAME_PATH}?address=${encodeURIComponent(address)}`;
  return frameAllowedByPage(wrapper, doc) ? wrapper : null;
}
