import { describe, expect, it } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { computeAlerts, useSubscriptionAlerts } from '../src/desktop/alerts/useSubscriptionAlerts';
import { NOTICE_REPEAT_MS, dueImportantNotice, isNewerVersion, updateOffer } from '../src/desktop/alerts/noticeCheck';
import type { User } from '../src/shared/lib/records';

const NOW = 1_765_958_400_000;
const account = (fields: Partial<User>) =>
  ({ transfer_enable: 1000, upload_traffic: 0, download_traffic: 0, expired_at: null, ...fields }) as User;

describe('account alerts', () => {
  it.each([
    ['no allowance never warns about traffic', { transfer_enable: 0, download_traffic: 5000 }, []],
    ['89.6 % says nothing', { upload_traffic: 400, download_traffic: 496 }, []],
    ['90 % warns', { upload_traffic: 500, download_traffic: 400 }, [['traffic_90', '流量已使用 90%，即将用尽']]],
    ['100 % is exhausted only', { download_traffic: 1000 }, [['traffic_exhausted', '流量已用尽，请充值或购买套餐']]],
    ['12 hours left is day 0', { expired_at: NOW / 1000 + 43_200 }, [['expiring_soon', '订阅将在 0 天后到期']]],
    ['one second past is expired', { expired_at: NOW / 1000 - 1 }, [['expired', '订阅已到期，请续费']]],
    ['four days left is quiet', { expired_at: NOW / 1000 + 4 * 86_400 + 10 }, []],
    [
      'traffic before expiry',
      { download_traffic: 950, expired_at: NOW / 1000 - 1 },
      [
        ['traffic_90', '流量已使用 95%，即将用尽'],
        ['expired', '订阅已到期，请续费'],
      ],
    ],
  ])('%s', (_name, fields, expected) => {
    expect(computeAlerts(account(fields as Partial<User>), 3, NOW).map((a) => [a.type, a.message])).toEqual(expected);
  });

  it('a dismissed type stays hidden across account refreshes; a new type shows', () => {
    const { result, rerender } = renderHook(({ user }) => useSubscriptionAlerts(user), {
      initialProps: { user: account({ download_traffic: 920 }) as User | null },
    });
    act(() => result.current.dismissAlert('traffic_90'));
    expect(result.current.alerts).toEqual([expect.objectContaining({ type: 'traffic_90', dismissed: true })]);
    rerender({ user: account({ download_traffic: 950 }) });
    expect(result.current.alerts[0].dismissed).toBe(true);
    rerender({ user: account({ download_traffic: 1000 }) });
    expect(result.current.alerts).toEqual([expect.objectContaining({ type: 'traffic_exhausted', dismissed: false })]);
    rerender({ user: null });
    expect(result.current.alerts).toEqual([]);
  });
});

describe('important notice and update rules', () => {
  const notices = [
    { id: 1, title: 'Welcome', content: 'hi' },
    { id: 7, title: '【重要】 first', content: 'a' },
    { id: 9, title: '【重要】 second', content: 'b' },
  ];

  it('shows the first important notice, then not again within 12 hours', () => {
    expect(dueImportantNotice(notices, localStorage, NOW)?.id).toBe(7);
    expect(localStorage.getItem('important_notice_shown_7')).toBe(String(NOW));
    expect(dueImportantNotice(notices, localStorage, NOW + NOTICE_REPEAT_MS)).toBeNull();
    expect(dueImportantNotice(notices, localStorage, NOW + NOTICE_REPEAT_MS + 1)?.id).toBe(7);
    expect(dueImportantNotice({ data: notices.slice(2) }, localStorage, NOW)?.id).toBe(9);
    expect(dueImportantNotice([notices[0]], localStorage, NOW)).toBeNull();
    expect(dueImportantNotice('nonsense', localStorage, NOW)).toBeNull();
  });

  it.each([
    ['0.1.10', '0.1.6', true],
    ['0.1.6', '0.1.6', false],
    ['0.2', '0.1.9', true],
    ['1.0.0', '1', false],
    ['0.1.6.1', '0.1.6', true],
    ['0.1.5', '0.1.6', false],
    ['v0.1.7', '0.1.6', true],
  ])('%s newer than %s: %s', (candidate, running, expected) => {
    expect(isNewerVersion(candidate, running)).toBe(expected);
  });

  it('offers the entry of the running platform only, with notes and download or null', () => {
    const config = { version: { windows: '0.1.9', linux: '0.2.0' }, notes: 'fixes', download: 'https://get.example/t' };
    expect(updateOffer(config, 'linux', '0.1.6')).toEqual({
      version: '0.2.0',
      notes: 'fixes',
      download: 'https://get.example/t',
    });
    expect(updateOffer({ version: { windows: '0.1.9' } }, 'windows', '0.1.6')).toEqual({
      version: '0.1.9',
      notes: null,
      download: null,
    });
    expect(updateOffer({ version: { windows: '0.1.9' } }, 'linux', '0.1.6')).toBeNull();
    expect(updateOffer({ version: null }, 'linux', '0.1.6')).toBeNull();
    expect(updateOffer({ version: 'garbage' as never }, 'linux', '0.1.6')).toBeNull();
    expect(updateOffer(null, 'linux', '0.1.6')).toBeNull();
  });
});
