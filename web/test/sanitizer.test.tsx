import { describe, expect, it } from 'vitest';
import { fireEvent, render } from '@testing-library/react';
import { RichText, SafeHtml, hasHtmlTag, sanitizeHtml } from '../src/shared/components/SafeHtml';
import { installMockIpc } from './mockIpc';

describe('sanitizeHtml', () => {
  const cases: Array<[string, string, RegExp[], RegExp[]]> = [
    ['script element', '<p>a</p><script>window.__x=1</script>', [/<p>a<\/p>/], [/script/i, /__x/]],
    [
      'event attribute',
      '<img src="https://x.test/a.png" onerror="window.__x=1">',
      [/src="https:\/\/x\.test\/a\.png"/],
      [/onerror/i],
    ],
    ['svg onload', '<svg onload="alert(1)"><circle/></svg>', [], [/svg/i, /onload/i]],
    ['javascript link', '<a href="javascript:alert(1)">x</a>', [/<a[^>]*>x<\/a>/], [/javascript/i, /href/]],
    ['data link', '<a href="data:text/html,hi">x</a>', [], [/href/]],
    ['relative link', '<a href="/index.html">x</a>', [], [/href/]],
    [
      'web and mail links',
      '<a href="https://a.test/">w</a><a href="mailto:a@b.test">m</a><a href="http://h.test/">h</a>',
      [/href="https:\/\/a\.test\/"/, /href="mailto:a@b\.test"/, /href="http:\/\/h\.test\/"/],
      [],
    ],
    ['plain-http image', '<img src="http://x.test/a.png">', [/<img/], [/src=/]],
    ['inline image data', '<img src="data:image/png;base64,AAAA">', [/src="data:image\/png;base64,AAAA"/], []],
    ['non-image data', '<img src="data:text/html;base64,AAAA">', [], [/src=/]],
    [
      'style element and attribute',
      '<style>body{display:none}</style><p style="color:red">t</p>',
      [/<p>t<\/p>/],
      [/style/i, /display/],
    ],
    [
      'frames',
      '<iframe src="https://a.test"></iframe><frameset></frameset><object data="x"></object><embed src="x">',
      [],
      [/iframe|frameset|object|embed/i],
    ],
    ['forms', '<form action="https://a.test"><input name="q"><button>go</button></form>', [], [/form|input|button/i]],
    [
      'formatting kept',
      '<h2>T</h2><ul><li><b>b</b> <em>e</em></li></ul><table><tbody><tr><td>c</td></tr></tbody></table>',
      [/<h2>T<\/h2>/, /<li><b>b<\/b> <em>e<\/em><\/li>/, /<td>c<\/td>/],
      [],
    ],
    [
      'class and data attributes',
      '<p class="fixed inset-0" data-x="1" id="y">t</p>',
      [/<p>t<\/p>/],
      [/class|data-x|id=/],
    ],
  ];
  it.each(cases)('%s', (_name, input, present, absent) => {
    const out = sanitizeHtml(input);
    for (const p of present) expect(out).toMatch(p);
    for (const a of absent) expect(out).not.toMatch(a);
  });

  it('runs nothing from hostile content when rendered', () => {
    const w = window as unknown as { __x?: number };
    delete w.__x;
    const { container } = render(
      <SafeHtml
        html={
          '<img src="x" onerror="window.__x=1"><script>window.__x=2</script><a href="javascript:window.__x=3">l</a>'
        }
      />,
    );
    fireEvent.click(container.querySelector('a')!);
    expect(w.__x).toBeUndefined();
    expect(container.querySelector('script')).toBeNull();
    expect(container.querySelector('[onerror]')).toBeNull();
  });

  it('opens a safe link through the native side, never in the page', () => {
    const ipc = installMockIpc({ open_external_url: () => null });
    const { container } = render(<SafeHtml html={'<p><a href="https://example.com/a">go</a></p>'} />);
    const anchor = container.querySelector('a')!;
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    anchor.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(ipc.calls).toEqual([{ cmd: 'open_external_url', args: { url: 'https://example.com/a' } }]);
  });
});

describe('RichText', () => {
  const cases: Array<[string, boolean]> = [
    ['<p>hello</p>', true],
    ['a <B>b</B>', true],
    ['1 < 2 and 3 > 2', false],
    ['<3 you >', false],
    ['plain\ntext', false],
  ];
  it.each(cases)('%j looks like HTML: %s', (text, html) => expect(hasHtmlTag(text)).toBe(html));

  it('keeps line breaks of plain text and shows tags as text when there are none', () => {
    const { container } = render(<RichText content={'line 1\nline 2 > x'} />);
    const div = container.firstElementChild as HTMLElement;
    expect(div.className).toContain('whitespace-pre-wrap');
    expect(div.textContent).toBe('line 1\nline 2 > x');
  });
});
