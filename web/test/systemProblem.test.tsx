import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { LanguageProvider } from '../src/boot/i18n/LanguageProvider';
import { SystemProblemBanner } from '../src/desktop/alerts/SystemProblemBanner';
import { problemFromEvent, refusalText, reportSystemProblem } from '../src/desktop/alerts/systemProblems';
import { listenerCount } from '../src/ipc';
import { installMockIpc } from './mockIpc';

function show() {
  return render(
    <LanguageProvider>
      <SystemProblemBanner />
    </LanguageProvider>,
  );
}

afterEach(() => {
  cleanup();
  reportSystemProblem(null);
});

describe('the system problem banner', () => {
  it('says the core stopped, with its last line and whether the proxy was put back', async () => {
    const ipc = installMockIpc();
    show();
    await waitFor(() => expect(listenerCount('error-occurred')).toBe(1));
    act(() =>
      ipc.emit('error-occurred', {
        kind: 'core-stopped',
        message: 'Core process error: core was ended by signal 9: no output',
        lastLine: 'level=fatal msg="listen tcp 127.0.0.1:7890: address in use"',
        proxyRestored: true,
        proxyError: null,
      }),
    );
    const banner = await screen.findByTestId('system-problem');
    expect(banner.dataset.problemKind).toBe('core-stopped');
    expect(banner.textContent).toContain('The proxy core stopped');
    expect(banner.textContent).toContain('address in use');
    expect(banner.textContent).toContain('Your own system proxy setting was put back.');
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.queryByTestId('system-problem')).toBeNull();
  });

  it('falls back to the exit reason and tells a proxy that could not be put back', () => {
    expect(
      problemFromEvent({
        kind: 'core-stopped',
        message: 'core was ended by signal 9',
        lastLine: 'no output',
        proxyError: 'x',
      }),
    ).toEqual({ kind: 'core-stopped', detail: 'core was ended by signal 9', proxyRestored: false, proxyError: 'x' });
    expect(problemFromEvent({ kind: 'something-else' })).toBeNull();
    expect(problemFromEvent(null)).toBeNull();
  });

  it('shows a refused switch with the address to set by hand', async () => {
    installMockIpc();
    show();
    act(() =>
      reportSystemProblem({
        kind: 'proxy-refused',
        detail: refusalText(
          'Runtime error: Failed to set system proxy: Tavrel cannot change the system proxy on this desktop (XFCE). Set the HTTP and HTTPS proxy to 127.0.0.1:7890 by hand',
        ),
      }),
    );
    const banner = await screen.findByTestId('system-problem');
    expect(banner.textContent).toContain('The system proxy was not switched on');
    expect(banner.textContent).toContain('Tavrel cannot change the system proxy on this desktop (XFCE)');
    expect(banner.textContent).toContain('127.0.0.1:7890');
    expect(banner.textContent).not.toContain('Runtime error');
  });
});
