import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';

// The flag is page-wide state, so each case loads fresh modules.
async function load() {
  vi.resetModules();
  const ipc = await import('../src/ipc');
  ipc.setTransport({ kind: 'native', invoke: async () => null, subscribe: () => Promise.resolve() });
  const mod = await import('../src/shared/hooks/useWindowVisibility');
  return { ...mod, emit: ipc.emitLocal, listenerCount: ipc.listenerCount };
}

function setDocumentVisibility(state: 'visible' | 'hidden') {
  Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
  document.dispatchEvent(new Event('visibilitychange'));
}

describe('window visibility', () => {
  beforeEach(() => {
    document.body.className = '';
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
  });

  it('starts visible and follows the native event, toggling the body class', async () => {
    const { useWindowVisibility, emit } = await load();
    const { result } = renderHook(() => useWindowVisibility());
    expect(result.current.isVisible).toBe(true);
    await act(async () => {});
    act(() => emit('window-visibility', { visible: false }));
    expect(result.current.isVisible).toBe(false);
    expect(document.body.classList.contains('window-hidden')).toBe(true);
    act(() => emit('window-visibility', { visible: true }));
    expect(result.current.isVisible).toBe(true);
    expect(document.body.classList.contains('window-hidden')).toBe(false);
  });

  it('a hidden document clears the flag; only the event sets it again', async () => {
    const { useWindowVisibility, emit } = await load();
    const { result } = renderHook(() => useWindowVisibility());
    await act(async () => {});
    act(() => setDocumentVisibility('hidden'));
    expect(result.current.isVisible).toBe(false);
    act(() => setDocumentVisibility('visible'));
    expect(result.current.isVisible).toBe(false);
    expect(document.body.classList.contains('window-hidden')).toBe(true);
    act(() => emit('window-visibility', { visible: true }));
    expect(result.current.isVisible).toBe(true);
  });

  it('shares one subscription among all users and ignores malformed payloads', async () => {
    const { useWindowVisibility, emit, listenerCount } = await load();
    const a = renderHook(() => useWindowVisibility());
    const b = renderHook(() => useWindowVisibility());
    await act(async () => {});
    expect(listenerCount('window-visibility')).toBe(1);
    act(() => emit('window-visibility', { visible: 'no' }));
    act(() => emit('window-visibility', null));
    expect(a.result.current.isVisible).toBe(true);
    act(() => emit('window-visibility', { visible: false }));
    expect(a.result.current.isVisible).toBe(false);
    expect(b.result.current.isVisible).toBe(false);
  });
});
