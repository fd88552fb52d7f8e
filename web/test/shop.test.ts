import { describe, expect, it } from 'vitest';
import type { CouponCheck } from '../src/shared/lib/records';
import { plan } from './shopFixtures';
import { isWebAddress, qrDisplay } from '../src/shared/shop/checkout';
import { parsePlanContent } from '../src/shared/shop/planContent';
import { availablePeriods, discountedPrice, plansOfType } from '../src/shared/shop/pricing';

describe('plan content', () => {
  it.each([
    ['empty', '', 'text', []],
    ['blank', '  \n ', 'text', []],
    [
      'json list of texts',
      '["A", "B"]',
      'json',
      [
        ['A', true],
        ['B', true],
      ],
    ],
    [
      'json objects with feature, text and support',
      '[{"feature":"A","support":false},{"text":"B"},{"other":1}]',
      'json',
      [
        ['A', false],
        ['B', true],
      ],
    ],
    ['json object with features', '{"features":["X"]}', 'json', [['X', true]]],
    ['json object with items', '{"items":[{"feature":"Y","support":true}]}', 'json', [['Y', true]]],
    [
      'json object read by its values',
      '{"a":"one","b":"two"}',
      'json',
      [
        ['one', true],
        ['two', true],
      ],
    ],
    ['json without any feature falls to text', '[]', 'text', [['[]', true]]],
    ['broken json falls to text', '[not json', 'text', [['[not json', true]]],
    [
      'two plain lines',
      ' first \n\n second ',
      'text',
      [
        ['first', true],
        ['second', true],
      ],
    ],
    ['html', '<p>a</p>\n<p>b</p>', 'html', [['<p>a</p>\n<p>b</p>', true]]],
    ['a br tag makes html', 'line<br>next', 'html', [['line<br>next', true]]],
    ['a lone angle bracket is text', '1 < 2 > 0', 'text', [['1 < 2 > 0', true]]],
  ] as const)('%s', (_name, content, type, features) => {
    const parsed = parsePlanContent(content);
    expect(parsed.type).toBe(type);
    expect(parsed.features.map((f) => [f.text, f.support])).toEqual(features);
  });

  // Plain descriptions typed as notes: the title and list markers are layout, never shown raw.
  it.each([
    [
      'title and items',
      '## Pro\n- 500 GB\n- 300 Mbps',
      [
        ['Pro', true],
        ['500 GB', false],
        ['300 Mbps', false],
      ],
    ],
    [
      'deeper titles, closing hashes, star and plus items',
      '### Basic ##\n* one\n+ two',
      [
        ['Basic', true],
        ['one', false],
        ['two', false],
      ],
    ],
    ['markers without words are dropped', '##\n- \nkept', [['kept', false]]],
    [
      'no space after the marker: an ordinary line',
      '#1 choice\n-5% off\n--- note',
      [
        ['#1 choice', false],
        ['-5% off', false],
        ['--- note', false],
      ],
    ],
    ['a marker inside a line stays', 'speed - 300 Mbps ## fast', [['speed - 300 Mbps ## fast', false]]],
  ] as const)('%s', (_name, content, features) => {
    const parsed = parsePlanContent(content);
    expect(parsed.type).toBe('text');
    expect(parsed.features.map((f) => [f.text, f.heading === true])).toEqual(features);
    expect(parsed.features.every((f) => f.support)).toBe(true);
  });

  it('null content is an empty text', () => {
    expect(parsePlanContent(null)).toEqual({ type: 'text', features: [] });
  });
});

describe('prices and periods', () => {
  const coupon = (type: number, value: number, valid = true): CouponCheck => ({
    valid,
    name: 'c',
    type,
    value,
    error: null,
  });
  it.each([
    ['20 % of 1999 cents', 1999, coupon(2, 20), 1599],
    ['10 % of 3000 cents', 3000, coupon(2, 10), 2700],
    ['an amount of 500 cents off 3000', 3000, coupon(1, 500), 2500],
    ['an amount larger than the price gives 0, not a negative price', 300, coupon(1, 500), 0],
    ['a percentage above 100 gives 0', 3000, coupon(2, 150), 0],
    ['a refused coupon changes nothing', 3000, coupon(2, 20, false), 3000],
    ['no coupon changes nothing', 3000, null, 3000],
    [
      'a coupon without value changes nothing',
      3000,
      { valid: true, name: 'x', type: 2, value: null, error: null },
      3000,
    ],
  ])('%s', (_name, price, c, expected) => {
    expect(discountedPrice(price, c)).toBe(expected);
  });

  it('counts a plan with only a one-time price as one-time only', () => {
    const plans = [
      plan({ id: 1, month_price: 100 }),
      plan({ id: 2, onetime_price: 500 }),
      plan({ id: 3, year_price: 900, onetime_price: 50 }),
    ];
    expect(plansOfType(plans, 'periodic').map((p) => p.id)).toEqual([1, 3]);
    expect(plansOfType(plans, 'onetime').map((p) => p.id)).toEqual([2, 3]);
  });

  it('lists the set periods in their fixed order for the shown type', () => {
    const p = plan({ year_price: 1, month_price: 2, three_year_price: 3, onetime_price: 4 });
    expect(availablePeriods(p, 'periodic')).toEqual(['month_price', 'year_price', 'three_year_price']);
    expect(availablePeriods(p, 'onetime')).toEqual(['onetime_price']);
    expect(availablePeriods(plan({ month_price: 1 }), 'onetime')).toEqual([]);
  });
});

describe('checkout answers', () => {
  it.each([
    ['https://pay.example/x', true],
    ['http://127.0.0.1:1/pay/1', true],
    ['HTTPS://pay.example/x', false],
    [' https://pay.example/x', false],
    ['alipay://pay', false],
    ['weixin://wxpay/bizpayurl?pr=1', false],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    [true, false],
    [null, false],
  ])('%s is handed to a browser: %s', (value, expected) => {
    expect(isWebAddress(value)).toBe(expected);
  });

  it.each([
    ['inline image data', 'data:image/png;base64,AAAA', 'image'],
    ['an image file on the web', 'https://cdn.example/qr/123.png?x=1', 'image'],
    ['a gateway address on the web', 'https://qr.alipay.com/bax0123', 'encode'],
    ['a wechat payment address', 'weixin://wxpay/bizpayurl?pr=abc', 'encode'],
    ['a script address', 'javascript:alert(1)', 'encode'],
    ['an svg data address is an image', 'data:image/svg+xml;base64,AAAA', 'image'],
    ['empty data', '', 'none'],
    ['boolean data', true, 'none'],
  ])('%s is drawn as %s', (_name, data, kind) => {
    expect(qrDisplay(data).kind).toBe(kind);
  });
});
