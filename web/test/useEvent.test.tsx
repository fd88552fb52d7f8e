import { describe, expect, it } from 'vitest';
import { StrictMode, type ReactNode } from 'react';
import { act, render, renderHook } from '@testing-library/react';
import { emitLocal, listenerCount, setTransport } from '../src/ipc';
import { useEvent } from '../src/shared/hooks/useEvent';

/** A transport whose event registration completes only when the test says so. */
function gatedTransport() {
  const gates: Array<() => void> = [];
  setTransport({
    kind: 'native',
    invoke: async () => null,
    subscribe: () => new Promise<void>((resolve) => gates.push(resolve)),
  });
  return {
    openAll: async () => {
      await act(async () => {
        while (gates.length) gates.shift()!();
      });
    },
  };
}

describe('useEvent', () => {
  it('leaves no handler when unmounted before the registration resolves', async () => {
    const gate = gatedTransport();
    const { unmount } = renderHook(() => useEvent('core-status-change', () => {}));
    unmount();
    await gate.openAll();
    expect(listenerCount('core-status-change')).toBe(0);
  });

  it('registers exactly one handler under strict mode and calls it once per event', async () => {
    const gate = gatedTransport();
    const seen: unknown[] = [];
    const wrapper = ({ children }: { children: ReactNode }) => <StrictMode>{children}</StrictMode>;
    const { unmount } = renderHook(() => useEvent<{ n: number }>('traffic-update', (p) => seen.push(p.n)), { wrapper });
    await gate.openAll();
    expect(listenerCount('traffic-update')).toBe(1);
    act(() => emitLocal('traffic-update', { n: 1 }));
    expect(seen).toEqual([1]);
    unmount();
    expect(listenerCount('traffic-update')).toBe(0);
  });

  it('calls the latest handler without registering again', async () => {
    const gate = gatedTransport();
    const seen: string[] = [];
    function Probe({ label }: { label: string }) {
      useEvent('log-message', () => seen.push(label));
      return null;
    }
    const { rerender } = render(<Probe label="first" />);
    await gate.openAll();
    rerender(<Probe label="second" />);
    act(() => emitLocal('log-message', {}));
    expect(seen).toEqual(['second']);
    expect(listenerCount('log-message')).toBe(1);
  });

  it('moves to a new event name cleanly', async () => {
    const gate = gatedTransport();
    const { rerender, unmount } = renderHook(({ name }) => useEvent(name, () => {}), {
      initialProps: { name: 'a' as string | null },
    });
    rerender({ name: 'b' });
    rerender({ name: null });
    await gate.openAll();
    expect(listenerCount('a')).toBe(0);
    expect(listenerCount('b')).toBe(0);
    unmount();
  });
});
