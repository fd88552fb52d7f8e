import { useMemo, type MouseEvent } from 'react';
import DOMPurify from 'dompurify';
import { openLink as openOutside } from '../lib/openLink';

// Panel content (notices, plan descriptions) may hold HTML. It is shown with its formatting only:
// no scripts, styles, frames, forms or event attributes; links go to the system browser and only
// for http, https and mailto; images only from https or inline image data.

const ALLOWED_TAGS = [
  'a',
  'abbr',
  'b',
  'blockquote',
  'br',
  'caption',
  'code',
  'dd',
  'del',
  'div',
  'dl',
  'dt',
  'em',
  'figcaption',
  'figure',
  'h1',
  'h2',
  'h3',
  'h4',
  'h5',
  'h6',
  'hr',
  'i',
  'img',
  'ins',
  'kbd',
  'li',
  'mark',
  'ol',
  'p',
  'pre',
  'q',
  's',
  'small',
  'span',
  'strike',
  'strong',
  'sub',
  'sup',
  'table',
  'tbody',
  'td',
  'tfoot',
  'th',
  'thead',
  'tr',
  'u',
  'ul',
];
const ALLOWED_ATTR = ['href', 'src', 'alt', 'title', 'width', 'height', 'colspan', 'rowspan'];

const SAFE_LINK = /^(https?:|mailto:)/i;
const SAFE_IMAGE = /^(https:|data:image\/(png|jpe?g|gif|webp|avif|bmp|svg\+xml)[;,])/i;

const purifier = typeof window !== 'undefined' ? DOMPurify(window) : null;
if (purifier) {
  purifier.addHook('afterSanitizeAttributes', (node) => {
    const el = node as Element;
    if (el.tagName === 'A') {
      const href = (el.getAttribute('href') || '').trim();
      if (!SAFE_LINK.test(href)) el.removeAttribute('href');
      el.setAttribute('rel', 'noopener noreferrer');
    } else if (el.tagName === 'IMG') {
      const src = (el.getAttribute('src') || '').trim();
      if (!SAFE_IMAGE.test(src)) el.removeAttribute('src');
      el.setAttribute('referrerpolicy', 'no-referrer');
      el.setAttribute('loading', 'lazy');
    }
  });
}

export function sanitizeHtml(html: string): string {
  if (!purifier) return '';
  return purifier.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR: [...ALLOWED_ATTR, 'rel', 'referrerpolicy', 'loading'],
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|data:image\/)/i,
    // Sizes and spans are no addresses: without this the address pattern above would strip them.
    ADD_URI_SAFE_ATTR: ['width', 'height', 'colspan', 'rowspan'],
    RETURN_TRUSTED_TYPE: false,
  }) as string;
}

/** True when the text holds something that looks like a tag: "<", a letter, then up to ">". */
export function hasHtmlTag(text: string): boolean {
  return /<[a-z][^>]*>/i.test(text);
}

function openLink(e: MouseEvent<HTMLElement>) {
  const target = e.target as Element | null;
  const anchor = target && typeof target.closest === 'function' ? target.closest('a') : null;
  if (!anchor) return;
  // Never let the web view itself navigate away from the page.
  e.preventDefault();
  const href = anchor.getAttribute('href');
  if (href && SAFE_LINK.test(href)) {
    void openOutside(href);
  }
}

export function SafeHtml({ html, className = '' }: { html: string; className?: string }) {
  const clean = useMemo(() => sanitizeHtml(html), [html]);
  return (
    <div
      className={`safe-html ${className}`}
      onClick={openLink}
      onAuxClick={openLink}
      dangerouslySetInnerHTML={{ __html: clean }}
    />
  );
}

/** Panel text: sanitised HTML when it holds a tag, otherwise plain text with its line breaks. */
export function RichText({ content, className = '' }: { content: string; className?: string }) {
  if (hasHtmlTag(content)) return <SafeHtml html={content} className={className} />;
  return <div className={`whitespace-pre-wrap break-words ${className}`}>{content}</div>;
}
