import { describe, expect, it } from 'vitest';
import {
  formatBytes,
  formatDateTime,
  formatPlanTraffic,
  formatPrice,
  formatTimeLeft,
  wholeDaysLeft,
} from '../src/shared/lib/format';
import { loadedTexts, lookupIn } from '../src/boot/i18n/catalog';
import type { TextKey } from '../src/boot/i18n/texts';
import { OrderStatus } from '../src/shared/lib/orderStatus';

describe('formatBytes', () => {
  const cases: Array<[number, string]> = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [1048575, '1024.00 KB'],
    [1048576, '1.00 MB'],
    [1073741824, '1.00 GB'],
    [1099511627775, '1024.00 GB'],
    [1099511627776, '1.00 TB'],
    [5 * 1099511627776, '5.00 TB'],
  ];
  it.each(cases)('%d bytes is %s', (n, text) => expect(formatBytes(n)).toBe(text));
});

describe('formatPlanTraffic', () => {
  const cases: Array<[number, string]> = [
    [100, '100 GB'],
    [1023, '1023 GB'],
    [1024, '1.00 TB'],
    [1536, '1.50 TB'],
  ];
  it.each(cases)('%d GB is %s', (n, text) => expect(formatPlanTraffic(n)).toBe(text));
});

describe('formatPrice', () => {
  const cases: Array<[number, string]> = [
    [1990, '¥19.90'],
    [0, '¥0.00'],
    [5, '¥0.05'],
    [100000, '¥1000.00'],
  ];
  it.each(cases)('%d cents is %s', (n, text) => expect(formatPrice(n)).toBe(text));
});

describe('formatTimeLeft', () => {
  const now = Date.UTC(2025, 0, 1);
  const s = now / 1000;
  const cases: Array<[string, number | null, string]> = [
    ['no expiry', null, '永不过期'],
    ['one second ago', s - 1, '已过期'],
    ['right now', s, '0天'],
    ['twelve hours', s + 43200, '0天'],
    ['one day', s + 86400, '1天'],
    ['almost three days', s + 3 * 86400 - 1, '2天'],
  ];
  const zh = (key: TextKey) => lookupIn(loadedTexts('zh-CN'), key);
  const en = (key: TextKey) => lookupIn(loadedTexts('en'), key);
  it.each(cases)('%s', (_n, expiry, text) => expect(formatTimeLeft(expiry, zh, 'zh-CN', now)).toBe(text));
  it.each([
    [s + 86400, '1 day'],
    [s + 2 * 86400 + 5, '2 days'],
    [null, 'Never expires'],
  ])('in English, %s reads %s', (expiry, text) => expect(formatTimeLeft(expiry, en, 'en', now)).toBe(text));
  it('counts days the same way as the compact home card and the alerts', () => {
    for (const left of [0, 1, 43_200, 86_400, 86_401, 3 * 86_400 - 1]) {
      expect(wholeDaysLeft(s + left, now)).toBe(Math.floor(left / 86_400));
    }
  });
});

describe('formatDateTime and OrderStatus', () => {
  it('formats with the zh-CN locale', () => {
    const t = Date.UTC(2024, 4, 6, 7, 8, 9) / 1000;
    expect(formatDateTime(t)).toBe(new Date(t * 1000).toLocaleString('zh-CN'));
    expect(formatDateTime(t)).toMatch(/2024/);
  });
  it('numbers the order states', () => {
    expect(OrderStatus).toEqual({ Pending: 0, Paid: 1, Cancelled: 2, Completed: 3, Redeemed: 4 });
  });
});
