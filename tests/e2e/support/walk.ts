import type { Page } from '@playwright/test';
import { LANGUAGES, type Language } from '../../../web/src/boot/i18n/languages';
import { TEXTS } from '../../../web/src/boot/i18n/texts';

// What a screen in one language must not show: a text in a script the language does not write
// (Chinese on a German page), a text that belongs to another language's column of the text table
// or is a bare text key (a lookup that fell through), a label wider than its box, and a control
// something else lies on top of. Panel data and node names (marked data-verbatim) and texts that
// name their own language (lang="...") are the panel's or the language's own and are let through.

export interface Finding {
  kind: 'script' | 'foreign' | 'key' | 'clipped' | 'covered';
  text: string;
  where: string;
}

const CJK_LANGUAGES: readonly Language[] = ['zh-CN', 'zh-TW', 'jp'];

/** Texts of every other language that this language's column does not also hold, and the key names. */
function foreignTexts(language: Language): {
  foreign: string[];
  keys: string[];
} {
  const own = new Set(Object.values(TEXTS).map((row) => row[language]));
  const foreign = new Set<string>();
  for (const row of Object.values(TEXTS)) {
    for (const other of LANGUAGES) {
      const text = row[other];
      // One- and two-letter units ("h", "m") are too short to tell anything.
      if (other !== language && text.length > 2 && !own.has(text)) foreign.add(text);
    }
  }
  return { foreign: [...foreign], keys: Object.keys(TEXTS) };
}

/** Everything wrong with what the page shows now, for a page in `language`. */
export async function scanScreen(page: Page, language: Language): Promise<Finding[]> {
  const { foreign, keys } = foreignTexts(language);
  return page.evaluate(
    ({ latin, foreign, keys }) => {
      const CJK = /[\u3040-\u30ff\u3400-\u9fff\uf900-\ufaff\uff01-\uff60\u3000-\u303f]/;
      const foreignSet = new Set(foreign);
      const keySet = new Set(keys);
      const pageLang = document.documentElement.lang;
      const findings: { kind: string; text: string; where: string }[] = [];
      const where = (el: Element) => {
        const parts: string[] = [];
        for (let e: Element | null = el; e && parts.length < 4; e = e.parentElement) {
          const id = e.getAttribute('data-testid');
          parts.push(id ? `[${id}]` : e.tagName.toLowerCase());
        }
        return parts.join(' < ');
      };
      const exempt = (el: Element) => {
        const own = el.closest('[lang]');
        return (
          !!el.closest('[data-verbatim]') ||
          (own !== null && own !== document.documentElement && own.getAttribute('lang') !== pageLang)
        );
      };
      const shown = (el: Element) =>
        el.checkVisibility({
          opacityProperty: true,
          visibilityProperty: true,
        }) && el.getClientRects().length > 0;
      const judge = (text: string, el: Element, what: string) => {
        const s = text.replace(/\s+/g, ' ').trim();
        if (!s || exempt(el)) return;
        if (latin && CJK.test(s))
          findings.push({
            kind: 'script',
            text: s,
            where: `${what} ${where(el)}`,
          });
        if (foreignSet.has(s))
          findings.push({
            kind: 'foreign',
            text: s,
            where: `${what} ${where(el)}`,
          });
        if (keySet.has(s))
          findings.push({
            kind: 'key',
            text: s,
            where: `${what} ${where(el)}`,
          });
      };

      // Texts on screen, and the texts that speak for controls (placeholder, tooltip, name).
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      const holders = new Set<Element>();
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const el = n.parentElement;
        if (!el || el.closest('script, style, noscript, svg') || !shown(el)) continue;
        if (!n.textContent?.trim()) continue;
        judge(n.textContent, el, 'text');
        holders.add(el);
      }
      for (const el of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
        if (!shown(el)) continue;
        for (const attr of ['placeholder', 'title', 'aria-label']) {
          const v = el.getAttribute(attr);
          if (v) judge(v, el, attr);
        }
      }

      // A label wider (or taller) than its box is cut off, unless a tooltip carries the whole text.
      const blockOf = (el: Element): HTMLElement | null => {
        for (let e: Element | null = el; e && e !== document.body; e = e.parentElement) {
          if (getComputedStyle(e).display !== 'inline') return e as HTMLElement;
        }
        return null;
      };
      const checked = new Set<Element>();
      for (const holder of holders) {
        const box = blockOf(holder);
        if (!box || checked.has(box) || exempt(box)) continue;
        checked.add(box);
        // A tooltip excuses a cut label only when it carries the label's whole text.
        const tip = box.closest('[title]')?.getAttribute('title') ?? '';
        if (tip && tip.replace(/\s+/g, ' ').includes(box.innerText.replace(/\s+/g, ' ').trim())) continue;
        const style = getComputedStyle(box);
        // Scrolling boxes show their content by scrolling; inputs scroll their own text.
        if (/(auto|scroll)/.test(style.overflowX + style.overflowY) || box.matches('input, textarea')) continue;
        const wide = box.scrollWidth > box.clientWidth + 1;
        const tall = style.overflowY !== 'visible' && box.scrollHeight > box.clientHeight + 2;
        if (wide || tall)
          findings.push({
            kind: 'clipped',
            text: box.innerText.slice(0, 60),
            where: where(box),
          });
      }

      // A country's name in the node list is read whole, tooltip or not: a row that cuts it short
      // ("Vereinigte…" beside a latency) makes the user hover to learn where a server is.
      for (const row of document.querySelectorAll('[data-testid="node-list"] [data-testid^="country-"]')) {
        for (const el of row.querySelectorAll<HTMLElement>('span, div')) {
          if (![...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent?.trim())) continue;
          const style = getComputedStyle(el);
          const wide = el.scrollWidth > el.clientWidth + 1;
          const tall = style.overflowY !== 'visible' && el.scrollHeight > el.clientHeight + 1;
          if (wide || tall) findings.push({ kind: 'clipped', text: el.innerText.slice(0, 60), where: where(el) });
        }
      }

      // A control must be pressable where it is drawn: its middle point hits the control itself.
      const inView = (el: Element) => {
        const r = el.getBoundingClientRect();
        if (r.width < 2 || r.height < 2) return false;
        for (let e = el.parentElement; e && e !== document.documentElement; e = e.parentElement) {
          const s = getComputedStyle(e);
          if (s.overflow === 'visible' && s.overflowX === 'visible' && s.overflowY === 'visible') continue;
          const c = e.getBoundingClientRect();
          if (r.left < c.left - 1 || r.right > c.right + 1 || r.top < c.top - 1 || r.bottom > c.bottom + 1)
            return false;
        }
        return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
      };
      // A message (toast, problem banner) covers no part of a control: the part it hides may be
      // the very part the user aims at, and the message stays for seconds.
      const messages = [...document.querySelectorAll('[data-toast-type], [data-testid="system-problem"]')].filter((m) =>
        shown(m),
      );
      for (const el of document.querySelectorAll('button, a[href], [role="button"], input')) {
        if (!shown(el) || (el as HTMLButtonElement).disabled || !inView(el)) continue;
        if (getComputedStyle(el).pointerEvents === 'none') continue;
        const r = el.getBoundingClientRect();
        for (const m of messages) {
          if (m.contains(el)) continue;
          const b = m.getBoundingClientRect();
          const left = Math.max(r.left, b.left);
          const right = Math.min(r.right, b.right);
          const top = Math.max(r.top, b.top);
          const bottom = Math.min(r.bottom, b.bottom);
          if (right - left < 1 || bottom - top < 1) continue;
          const over = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
          if (over && m.contains(over))
            findings.push({
              kind: 'covered',
              text: (el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 40),
              where: `${where(el)} under a message ${where(m)}`,
            });
        }
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        // An overlay (panel, dialog, sheet) lies over the screen beneath it on purpose.
        const layer = hit?.closest('[data-overlay]');
        if (layer && !layer.contains(el)) continue;
        if (hit && !el.contains(hit) && !hit.contains(el)) {
          findings.push({
            kind: 'covered',
            text: (el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 40),
            where: `${where(el)} under ${where(hit)}`,
          });
        }
      }
      return findings;
    },
    { latin: !CJK_LANGUAGES.includes(language), foreign, keys },
  ) as Promise<Finding[]>;
}
