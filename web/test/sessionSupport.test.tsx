import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { useEffect, type ReactNode } from 'react';
import { LanguageProvider } from '../src/boot/i18n/LanguageProvider';
import { OssConfigProvider, useOssConfig, type OssConfig } from '../src/shared/remoteConfig/OssConfigProvider';
import { SupportPanel, supportSandbox } from '../src/shared/remoteConfig/SupportPanel';
import { installMockIpc } from './mockIpc';

function WithConfig({ config, children }: { config: OssConfig; children: ReactNode }) {
  const { setConfig } = useOssConfig();
  useEffect(() => setConfig(config), [config, setConfig]);
  return <>{children}</>;
}

function panel(config: OssConfig, visible = true) {
  const ui = (v: boolean) => (
    <LanguageProvider>
      <OssConfigProvider>
        <WithConfig config={config}>
          <SupportPanel onClose={() => {}} userEmail="demo@tavrel.test" userUuid="u-1" visible={v} />
        </WithConfig>
      </OssConfigProvider>
    </LanguageProvider>
  );
  const r = render(ui(visible));
  return { ...r, show: (v: boolean) => r.rerender(ui(v)) };
}

afterEach(() => {
  vi.useRealTimers();
  Object.defineProperty(window, 'innerWidth', { value: 1024, configurable: true });
});

describe('support panel', () => {
  it('never frames a messenger link: it offers it outside', async () => {
    const ipc = installMockIpc({ open_external_url: () => null });
    panel({ crispId: 'https://t.me/tavrel_help' });
    await screen.findByTestId('support-external');
    expect(document.querySelector('iframe')).toBeNull();
    fireEvent.click(screen.getByText('Open Support'));
    expect(ipc.calls.at(-1)).toEqual({
      cmd: 'open_external_url',
      args: { url: 'https://t.me/tavrel_help?email=demo%40tavrel.test&uuid=u-1' },
    });
  });

  it('frames a chat site with its own storage, but a chat on the page origin only as an opaque origin', async () => {
    installMockIpc({});
    panel({ crispId: 'https://chat.example/room' });
    const frame = await screen.findByTitle('Support');
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts allow-same-origin allow-forms allow-popups');
    expect(supportSandbox('http://127.0.0.1:5000/chat', 'http://127.0.0.1:5000')).not.toContain('allow-same-origin');
    expect(supportSandbox('not a url', 'http://127.0.0.1:5000')).not.toContain('allow-same-origin');
  });

  it('reopening the narrow panel keeps the chat after 4 minutes and reloads it after 6', async () => {
    vi.useFakeTimers({ now: 1_000_000, shouldAdvanceTime: true });
    Object.defineProperty(window, 'innerWidth', { value: 500, configurable: true });
    installMockIpc({});
    const { show } = panel({ crispId: 'https://chat.example/room' });
    const first = await screen.findByTitle('Support');
    act(() => void fireEvent.load(first));
    show(false);
    vi.setSystemTime(1_000_000 + 4 * 60_000);
    show(true);
    expect(screen.getByTitle('Support')).toBe(first);
    show(false);
    vi.setSystemTime(1_000_000 + 10 * 60_000);
    show(true);
    expect(screen.getByTitle('Support')).not.toBe(first);
    expect(screen.getByText('Loading...')).toBeTruthy();
  });
});
