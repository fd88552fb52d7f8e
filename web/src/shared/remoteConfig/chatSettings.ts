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
