import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { OssConfigProvider, buildChatUrl, useOssConfig } from '../src/shared/remoteConfig/OssConfigProvider';
import { SUBSCRIPTION_RETRY_DELAY_MS, initErrorText, useAuthSession } from '../src/shared/session/useAuthSession';
import { subscriptionEvents } from '../src/shared/lib/subscriptionEvents';
import type { User } from '../src/shared/lib/records';
import { installMockIpc, type CommandHandler } from './mockIpc';

const USER = {
  email: 'demo@tavrel.test',
  uuid: 'u-1',
  transfer_enable: 100,
  upload_traffic: 0,
  download_traffic: 0,
} as unknown as User;
const CONFIG = { crispId: null, appDescription: 'Fast and private' };

const wrapper = ({ children }: { children: ReactNode }) => <OssConfigProvider>{children}</OssConfigProvider>;

function session(commands: Record<string, CommandHandler>) {
  const ipc = installMockIpc({
    init_oss_config: () => CONFIG,
    check_session: () => false,
    get_user_info: () => USER,
    fetch_and_save_subscription: () => USER,
    start_user_refresh: () => null,
    preload_user_data: () => null,
    disable_system_proxy: () => null,
    logout: () => null,
    ...commands,
  });
  const hook = renderHook(() => ({ s: useAuthSession(), c: useOssConfig() }), { wrapper });
  return { ipc, hook, cmds: () => ipc.calls.map((c) => c.cmd) };
}

afterEach(() => vi.useRealTimers());

describe('useAuthSession start-up', () => {
  it('restores a saved session: configuration handed on, account loaded, download and refresh started', async () => {
    const { hook, cmds } = session({ check_session: () => true });
    await waitFor(() => expect(hook.result.current.s.view).toBe('app'));
    expect(hook.result.current.s.user).toEqual(USER);
    expect(hook.result.current.c.config).toEqual(CONFIG);
    await waitFor(() => expect(cmds()).toContain('preload_user_data'));
    // Strict-mode style double effects or not, the start ran once.
    expect(cmds().filter((c) => c === 'init_oss_config')).toHaveLength(1);
    expect(cmds().slice(0, 3)).toEqual(['init_oss_config', 'check_session', 'get_user_info']);
    expect(cmds()).toEqual(expect.arrayContaining(['fetch_and_save_subscription', 'start_user_refresh']));
  });

  const toLogin: Array<[string, Record<string, CommandHandler>]> = [
    ['no saved session', { check_session: () => false }],
    [
      'check_session fails',
      {
        check_session: () => {
          throw 'E_CHECK';
        },
      },
    ],
    [
      'account load fails after a valid session',
      {
        check_session: () => true,
        get_user_info: () => {
          throw 'E_INFO';
        },
      },
    ],
  ];
  it.each(toLogin)('%s ends on the sign-in view without starting a download', async (_name, commands) => {
    const { hook, cmds } = session(commands);
    await waitFor(() => expect(hook.result.current.s.view).toBe('login'));
    expect(hook.result.current.s.user).toBeNull();
    expect(cmds()).not.toContain('fetch_and_save_subscription');
  });

  it.each([
    ['a text as it is', 'E_OSS_INIT', 'E_OSS_INIT'],
    ['an object by its message', { message: 'no links' }, 'no links'],
    ['an object without a message', { code: 3 }, 'Unknown error'],
  ])('a failed configuration load shows %s', (_name, rejection, text) => {
    expect(initErrorText(rejection)).toBe(text);
  });

  it('retry after a failed start shows loading again and loads the configuration once more', async () => {
    let fail = true;
    const { hook, cmds } = session({
      init_oss_config: () => {
        if (fail) throw 'E_OSS_INIT';
        return CONFIG;
      },
    });
    await waitFor(() => expect(hook.result.current.s.view).toBe('init_error'));
    expect(hook.result.current.s.initError).toBe('E_OSS_INIT');
    fail = false;
    act(() => hook.result.current.s.retry());
    expect(hook.result.current.s.view).toBe('loading');
    expect(hook.result.current.s.initError).toBeNull();
    await waitFor(() => expect(hook.result.current.s.view).toBe('login'));
    expect(cmds().filter((c) => c === 'init_oss_config')).toHaveLength(2);
  });
});

describe('useAuthSession downloads and session changes', () => {
  it('three failing downloads wait twice and change nothing; a second call during a download starts none', async () => {
    vi.useFakeTimers();
    const { hook, ipc } = session({
      fetch_and_save_subscription: () => {
        throw 'E_SUB';
      },
    });
    await vi.waitFor(() => expect(hook.result.current.s.view).toBe('login'));
    const emitted = vi.fn();
    const off = subscriptionEvents.subscribe(emitted);
    let done = false;
    act(() => {
      void hook.result.current.s.fetchSubscription().then(() => (done = true));
      void hook.result.current.s.fetchSubscription();
    });
    const downloads = () => ipc.calls.filter((c) => c.cmd === 'fetch_and_save_subscription').length;
    await vi.waitFor(() => expect(downloads()).toBe(1));
    await act(() => vi.advanceTimersByTimeAsync(SUBSCRIPTION_RETRY_DELAY_MS - 1));
    expect(downloads()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(downloads()).toBe(2);
    await act(() => vi.advanceTimersByTimeAsync(SUBSCRIPTION_RETRY_DELAY_MS));
    expect(downloads()).toBe(3);
    await act(() => vi.advanceTimersByTimeAsync(10 * SUBSCRIPTION_RETRY_DELAY_MS));
    expect(downloads()).toBe(3);
    expect(done).toBe(true);
    expect(emitted).not.toHaveBeenCalled();
    expect(hook.result.current.s.user).toBeNull();
    off();
  });

  it('sign-in completion sets the account, enters the app and starts the background work', async () => {
    const onLoginSuccess = vi.fn();
    const ipc = installMockIpc({
      init_oss_config: () => CONFIG,
      check_session: () => false,
      fetch_and_save_subscription: () => ({ ...USER, plan_id: 2 }),
      start_user_refresh: () => null,
      preload_user_data: () => null,
    });
    const { result } = renderHook(() => useAuthSession({ onLoginSuccess }), { wrapper });
    await waitFor(() => expect(result.current.view).toBe('login'));
    act(() => result.current.handleLoginSuccess(USER));
    expect(result.current.view).toBe('app');
    expect(onLoginSuccess).toHaveBeenCalledWith(USER);
    await waitFor(() => expect(result.current.user).toMatchObject({ plan_id: 2 }));
    expect(ipc.calls.map((c) => c.cmd)).toEqual(expect.arrayContaining(['start_user_refresh', 'preload_user_data']));
  });

  it('sign-out switches the system proxy off first, and goes on when that or logout fails', async () => {
    const { hook, cmds } = session({
      check_session: () => true,
      disable_system_proxy: () => {
        throw 'E_PROXY';
      },
      logout: () => {
        throw 'E_LOGOUT';
      },
    });
    await waitFor(() => expect(hook.result.current.s.view).toBe('app'));
    await act(() => hook.result.current.s.handleLogout());
    expect(hook.result.current.s.view).toBe('login');
    expect(hook.result.current.s.user).toBeNull();
    const order = cmds().filter((c) => c === 'disable_system_proxy' || c === 'logout');
    expect(order).toEqual(['disable_system_proxy', 'logout']);
  });

  it('a session expiry from any view returns to sign-in with the proxy switched off', async () => {
    const { hook, ipc, cmds } = session({ check_session: () => true });
    await waitFor(() => expect(hook.result.current.s.view).toBe('app'));
    act(() => hook.result.current.s.setView('register'));
    act(() => ipc.emit('session_expired', null));
    expect(hook.result.current.s.view).toBe('login');
    expect(hook.result.current.s.user).toBeNull();
    expect(cmds()).toContain('disable_system_proxy');
  });

  it('an account update event replaces the account and reloads the node list', async () => {
    const { hook, ipc } = session({ check_session: () => true });
    await waitFor(() => expect(hook.result.current.s.view).toBe('app'));
    const emitted = vi.fn();
    const off = subscriptionEvents.subscribe(emitted);
    act(() => ipc.emit('user_info_updated', { ...USER, balance: 500 }));
    expect(hook.result.current.s.user).toMatchObject({ balance: 500 });
    expect(emitted).toHaveBeenCalledTimes(1);
    off();
  });
});

describe('remote configuration and the chat address', () => {
  it('is read only inside its provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useOssConfig())).toThrow('useOssConfig must be used within an OssConfigProvider');
  });

  it.each([
    ['no identifier', null, 'a@b.c', 'u', null],
    [
      'a full address with both',
      'https://chat.example/room',
      'a+b@c.d',
      'u 1',
      'https://chat.example/room?email=a%2Bb%40c.d&uuid=u+1',
    ],
    ['a full address with neither', 'https://chat.example/room', null, null, 'https://chat.example/room'],
    ['a site identifier alone', 'site-123', null, null, 'https://go.crisp.chat/chat/embed/?website_id=site-123'],
    [
      'a site identifier with both',
      'site-123',
      'a@b.c',
      'u1',
      'https://go.crisp.chat/chat/embed/?website_id=site-123&user_email=a%40b.c&user_nickname=u1',
    ],
    [
      'a non-web scheme is an identifier',
      'javascript:alert(1)',
      null,
      null,
      'https://go.crisp.chat/chat/embed/?website_id=javascript%3Aalert%281%29',
    ],
  ])('%s', (_name, crispId, email, uuid, expected) => {
    expect(buildChatUrl({ crispId }, email, uuid)).toBe(expected);
  });
});
