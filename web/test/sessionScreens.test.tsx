import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import App from '../src/desktop/App';
import { LanguageProvider } from '../src/boot/i18n/LanguageProvider';
import { ThemeProvider } from '../src/boot/themes/ThemeProvider';
import { LoginForm } from '../src/desktop/auth/LoginForm';
import { RegisterForm } from '../src/desktop/auth/RegisterForm';
import { authErrorText } from '../src/desktop/auth/authError';
import { DRAG_REGION_ATTR } from '../src/boot/dragRegion';
import { OssConfigProvider, useOssConfig, type OssConfig } from '../src/shared/remoteConfig/OssConfigProvider';
import { installMockIpc, type CommandHandler } from './mockIpc';
import { useEffect } from 'react';
import { InChinese } from './inChinese';

const USER = {
  email: 'demo@tavrel.test',
  uuid: 'u-1',
  transfer_enable: 1000,
  upload_traffic: 0,
  download_traffic: 960,
  expired_at: null,
};

function WithConfig({ config, children }: { config: OssConfig; children: ReactNode }) {
  const { setConfig } = useOssConfig();
  useEffect(() => setConfig(config), [config, setConfig]);
  return <>{children}</>;
}

function renderForm(node: ReactNode, config: OssConfig = {}) {
  return render(
    <LanguageProvider>
      <OssConfigProvider>
        <WithConfig config={config}>{node}</WithConfig>
      </OssConfigProvider>
    </LanguageProvider>,
  );
}

const type = (label: RegExp | string, value: string) =>
  fireEvent.change(screen.getByLabelText(label), { target: { value } });

afterEach(() => vi.useRealTimers());

describe('form error texts', () => {
  it.each([
    ['JSON with a message', '{"message":"邮箱或密码错误"}', '邮箱或密码错误'],
    ['a plain text', 'E_NETWORK', 'E_NETWORK'],
    ['JSON without a message, whole', '{"code":1}', '{"code":1}'],
    ['an error object', new Error('boom'), 'boom'],
    ['anything else', 42, 'fallback'],
  ])('%s', (_name, rejection, text) => {
    expect(authErrorText(rejection, 'fallback')).toBe(text);
  });
});

describe('sign-in form', () => {
  it('asks the address, then the password; a failure keeps the step and shows the panel message', async () => {
    let answer: () => unknown = () => {
      throw '{"message":"邮箱或密码错误"}';
    };
    const ipc = installMockIpc({ login: () => answer() });
    const onSuccess = vi.fn();
    renderForm(<LoginForm onSuccess={onSuccess} onRegisterClick={() => {}} />, { appDescription: 'Fast and private' });
    await screen.findByText('Fast and private');
    expect((screen.getByTestId('login-next') as HTMLButtonElement).disabled).toBe(true);
    type('Email', 'demo@tavrel.test');
    fireEvent.click(screen.getByTestId('login-next'));
    expect(screen.getByTestId('email-chip').textContent).toContain('D');
    expect((screen.getByTestId('login-submit') as HTMLButtonElement).disabled).toBe(true);
    type('Password', 'wrong');
    fireEvent.click(screen.getByTestId('login-submit'));
    expect((await screen.findByTestId('auth-error')).textContent).toContain('邮箱或密码错误');
    expect((screen.getByLabelText('Password') as HTMLInputElement).value).toBe('wrong');
    answer = () => USER;
    fireEvent.click(screen.getByTestId('login-submit'));
    await waitFor(() => expect(onSuccess).toHaveBeenCalledWith(USER));
    expect(ipc.calls.at(-1)).toEqual({ cmd: 'login', args: { email: 'demo@tavrel.test', password: 'wrong' } });
    // Back empties the password and the error.
    fireEvent.click(screen.getByTestId('email-chip'));
    fireEvent.click(screen.getByTestId('login-next'));
    expect((screen.getByLabelText('Password') as HTMLInputElement).value).toBe('');
  });
});

describe('registration form', () => {
  it('builds the address from the suffix list, counts the code cooldown down and sends an empty invite as null', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    const ipc = installMockIpc({ send_email_verify: () => null, register: () => USER });
    const onSuccess = vi.fn();
    renderForm(<RegisterForm onSuccess={onSuccess} onLoginClick={() => {}} />, {
      emailWhitelistSuffix: ['tavrel.test'],
    });
    await act(() => vi.advanceTimersByTimeAsync(0));
    type('Email', 'de@mo');
    expect((screen.getByLabelText('Email') as HTMLInputElement).value).toBe('demo');
    fireEvent.click(screen.getByTestId('register-next'));
    expect(screen.getByTestId('email-chip').textContent).toContain('demo@tavrel.test');
    fireEvent.click(screen.getByTestId('send-code'));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(ipc.calls.at(-1)).toEqual({ cmd: 'send_email_verify', args: { email: 'demo@tavrel.test' } });
    expect(screen.getByTestId('send-code').textContent).toContain('60s');
    expect((screen.getByTestId('send-code') as HTMLButtonElement).disabled).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByTestId('send-code').textContent).toContain('59s');
    type('Verification Code', '123456');
    fireEvent.click(screen.getByTestId('register-code-next'));
    type('Choose a password', 'secret-1');
    // Back from the password step empties the password, keeps the code.
    fireEvent.click(screen.getByText('Back'));
    expect((screen.getByLabelText('Verification Code') as HTMLInputElement).value).toBe('123456');
    fireEvent.click(screen.getByTestId('register-code-next'));
    expect((screen.getByLabelText('Choose a password') as HTMLInputElement).value).toBe('');
    type('Choose a password', 'secret-1');
    fireEvent.click(screen.getByTestId('register-submit'));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(ipc.calls.at(-1)).toEqual({
      cmd: 'register',
      args: { email: 'demo@tavrel.test', password: 'secret-1', emailCode: '123456', inviteCode: null },
    });
    expect(onSuccess).toHaveBeenCalledWith(USER);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(screen.queryByTestId('send-code')).toBeNull();
  });
});

function renderApp(commands: Record<string, CommandHandler>) {
  const ipc = installMockIpc({
    init_oss_config: () => ({
      version: { linux: '9.0.0', windows: '9.0.0' },
      notes: 'better',
      download: 'https://get.example/t',
    }),
    check_session: () => true,
    get_user_info: () => USER,
    fetch_and_save_subscription: () => USER,
    start_user_refresh: () => null,
    preload_user_data: () => null,
    get_nodes_grouped_by_country: () => ({ countries: [], nodesByCountry: {}, totalCount: 0, protocolStats: [] }),
    ...commands,
  });
  render(
    <ThemeProvider>
      <InChinese>
        <App />
      </InChinese>
    </ThemeProvider>,
  );
  return ipc;
}

describe('desktop root', () => {
  it('shows the notice before the update, runs nothing from the notice HTML, and the alert banner', async () => {
    (window as unknown as { __TAVREL_OS__: unknown }).__TAVREL_OS__ = { platform: 'linux' };
    const ran = vi.fn();
    (window as unknown as { __ran: unknown }).__ran = ran;
    renderApp({
      get_notices: () => [
        {
          id: 3,
          title: '【重要】 维护',
          content: '<p><b>今晚</b>维护</p><script>window.__ran()</script><img src="x" onerror="window.__ran()">',
        },
      ],
    });
    expect((await screen.findByTestId('alert-banner')).textContent).toContain('流量已使用 96%，即将用尽');
    const notice = await screen.findByTestId('notice-modal', {}, { timeout: 3000 });
    expect(notice.querySelector('b')?.textContent).toBe('今晚');
    expect(notice.innerHTML).not.toContain('script');
    expect(notice.innerHTML).not.toContain('onerror');
    expect(screen.queryByTestId('update-modal')).toBeNull();
    fireEvent.click(screen.getByText('知道了'));
    expect((await screen.findByTestId('update-version')).textContent).toContain('9.0.0');
    expect(ran).not.toHaveBeenCalled();
    delete (window as unknown as { __TAVREL_OS__?: unknown }).__TAVREL_OS__;
  });

  it('shows the first view with the window, without a fade; the views the session moves to fade in', async () => {
    const ipc = renderApp({ get_notices: () => [] });
    const root = () => screen.getByTestId('desktop-root');
    expect(root().dataset.sessionView).toBe('loading');
    expect(root().classList.contains('tavrel-fade-in')).toBe(false);
    await waitFor(() => expect(root().dataset.sessionView).toBe('app'));
    expect(root().classList.contains('tavrel-fade-in')).toBe(true);
    act(() => ipc.emit('session_expired', null));
    await waitFor(() => expect(root().dataset.sessionView).toBe('login'));
    expect(root().classList.contains('tavrel-fade-in')).toBe(true);
  });

  it('runs no check when the signed-in view is left within a second', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const ipc = renderApp({ get_notices: () => [] });
    await waitFor(() => expect(document.querySelector('[data-session-view="app"]')).not.toBeNull());
    act(() => ipc.emit('session_expired', null));
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(ipc.calls.map((c) => c.cmd)).not.toContain('get_notices');
    expect(await screen.findByTestId('login-form')).toBeTruthy();
  });

  it('tags drag regions added after start, and copies the logs or says why not', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    let logs: () => unknown = () => 'line 1\nline 2';
    renderApp({
      init_oss_config: () => {
        throw 'E_OSS_INIT';
      },
      copy_recent_logs: () => logs(),
    });
    expect((await screen.findByTestId('init-error-text')).textContent).toContain('E_OSS_INIT');
    await waitFor(() => expect(document.querySelector('.drag-region')?.hasAttribute(DRAG_REGION_ATTR)).toBe(true));
    const late = document.createElement('div');
    late.className = 'drag-region';
    document.body.appendChild(late);
    await waitFor(() => expect(late.hasAttribute(DRAG_REGION_ATTR)).toBe(true));
    late.remove();

    fireEvent.click(screen.getByTestId('copy-logs'));
    expect(await screen.findByText('已复制')).toBeTruthy();
    expect(writeText).toHaveBeenCalledWith('line 1\nline 2');
    logs = () => {
      throw 'E_LOG';
    };
    await waitFor(() => expect((screen.getByTestId('copy-logs') as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByTestId('copy-logs'));
    await waitFor(() => expect(alert).toHaveBeenCalledWith('复制日志失败: E_LOG'));
  });
});

describe('foundation', () => {
  it('text on the primary and accent colours stays readable in every theme', async () => {
    const { THEMES, contrastRatio } = await import('../src/boot/themes/themes');
    for (const theme of THEMES) {
      expect(contrastRatio(theme.colors.primary, theme.colors.primaryForeground), theme.name).toBeGreaterThanOrEqual(3);
    }
  });

  it('a toast has one background colour, its tint laid over it', async () => {
    const { toastBoxClass } = await import('../src/shared/toast/ToastCard');
    for (const type of ['success', 'error', 'warning', 'info'] as const) {
      const colours = toastBoxClass(type)
        .split(/\s+/)
        .filter((c) => /^bg-/.test(c) && !/^bg-(linear|radial|conic|none|gradient)/.test(c));
      expect(colours, type).toHaveLength(1);
    }
  });
});

describe('foundation fixes', () => {
  it('keeps sizes and spans in panel HTML while addresses still go through their pattern', async () => {
    const { sanitizeHtml } = await import('../src/shared/components/SafeHtml');
    const clean = sanitizeHtml(
      '<table><tr><td colspan="2" rowspan="3">x</td></tr></table><img src="https://a.example/i.png" width="120" height="40"><a href="javascript:alert(1)">y</a>',
    );
    expect(clean).toContain('colspan="2"');
    expect(clean).toContain('rowspan="3"');
    expect(clean).toContain('width="120"');
    expect(clean).toContain('height="40"');
    expect(clean).not.toContain('javascript');
  });

  it('a slow earlier node load that fails late does not wipe a newer result', async () => {
    const { SubscriptionProvider, useSubscription } = await import('../src/shared/SubscriptionProvider');
    const { renderHook } = await import('@testing-library/react');
    const NODES = { countries: [], nodesByCountry: {}, totalCount: 3, protocolStats: [] };
    let rejectFirst!: (e: unknown) => void;
    let calls = 0;
    installMockIpc({
      get_nodes_grouped_by_country: () => {
        calls += 1;
        if (calls === 1) return new Promise((_resolve, reject) => (rejectFirst = reject));
        return NODES;
      },
    });
    const { result } = renderHook(() => useSubscription(), {
      wrapper: ({ children }) => <SubscriptionProvider>{children}</SubscriptionProvider>,
    });
    await act(() => result.current.refreshNodes());
    expect(result.current.groupedNodes).toEqual(NODES);
    await act(async () => rejectFirst('timed out'));
    expect(result.current.groupedNodes).toEqual(NODES);
    expect(result.current.error).toBeNull();
    expect(result.current.loading).toBe(false);
  });

  it('a flag that failed to load tries again for another code', async () => {
    const { FlagIcon } = await import('../src/shared/components/FlagIcon');
    const { container, rerender } = render(<FlagIcon code="jp" />);
    fireEvent.error(container.querySelector('img')!);
    expect(container.querySelector('img')!.className).toContain('invisible');
    rerender(<FlagIcon code="us" />);
    expect(container.querySelector('img')!.className).not.toContain('invisible');
  });
});
