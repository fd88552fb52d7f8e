import { hasHtmlTag } from '../../../shared/components/SafeHtml';
import type { Notice } from '../../../shared/lib/records';

export const PREVIEW_LENGTH = 100;

const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", apos: "'", nbsp: ' ' };

/** A collapsed notice's two-line preview, always plain text. */
export function noticePreview(content: string): string {
  const text = content ?? '';
  if (hasHtmlTag(text)) {
    const stripped = text
      .replace(/<[^>]*>/g, '')
      .replace(/&(amp|lt|gt|quot|#39|apos|nbsp);/g, (_, name: string) => ENTITIES[name]);
    return `${stripped.slice(0, PREVIEW_LENGTH)}...`;
  }
  return text.length > PREVIEW_LENGTH ? `${text.slice(0, PREVIEW_LENGTH)}...` : text;
}

/** The panel lists what it marks as shown (1, or true once read by the native half). */
export function visibleNotices(list: unknown): Notice[] {
  if (!Array.isArray(list)) return [];
  return (list as Notice[]).filter((n) => {
    const show = (n as { show?: unknown }).show;
    return show === true || show === 1;
  });
}
