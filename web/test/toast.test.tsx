import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { ToastProvider, ToastZone, useToast } from '../src/shared/toast/ToastProvider';
import { LanguageProvider } from '../src/boot/i18n/LanguageProvider';

const wrapper = ({ children }: { children: ReactNode }) => (
  <LanguageProvider>
    <ToastProvider>{children}</ToastProvider>
  </LanguageProvider>
);

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('adds records with growing ids and leaves out an absent description', () => {
    const { result } = renderHook(() => useToast(), { wrapper });
    let a = '';
    let b = '';
    act(() => {
      a = result.current.success('Saved');
      b = result.current.error('Failed', 'why');
    });
    const n = Number(a.replace('toast-', ''));
    expect(a).toMatch(/^toast-\d+$/);
    expect(b).toBe(`toast-${n + 1}`);
    expect(result.current.toasts).toEqual([
      { id: a, type: 'success', title: 'Saved' },
      { id: b, type: 'error', title: 'Failed', description: 'why' },
    ]);
    expect('description' in result.current.toasts[0]).toBe(false);
  });

  it('removes a toast after 4 s by default and keeps one with duration 0', () => {
    const { result } = renderHook(() => useToast(), { wrapper });
    act(() => {
      result.current.info('short');
      result.current.addToast({ type: 'warning', title: 'sticky', duration: 0 });
    });
    act(() => void vi.advanceTimersByTime(3999));
    expect(result.current.toasts.map((t) => t.title)).toEqual(['short', 'sticky']);
    act(() => void vi.advanceTimersByTime(1));
    expect(result.current.toasts.map((t) => t.title)).toEqual(['sticky']);
    act(() => void vi.advanceTimersByTime(60_000));
    expect(result.current.toasts.map((t) => t.title)).toEqual(['sticky']);
  });

  it('closes a toast with its close button', () => {
    function Probe() {
      const toast = useToast();
      return (
        <>
          <button type="button" onClick={() => toast.addToast({ type: 'error', title: 'Oops', duration: 0 })}>
            add
          </button>
          <output data-testid="count">{toast.toasts.length}</output>
        </>
      );
    }
    render(<Probe />, { wrapper });
    fireEvent.click(screen.getByText('add'));
    expect(screen.getByText('Oops')).toBeTruthy();
    expect(screen.getByTestId('count').textContent).toBe('1');
    fireEvent.click(screen.getByLabelText('Close'));
    expect(screen.getByTestId('count').textContent).toBe('0');
  });

  it('starts the same message over instead of stacking a copy; another message stacks', () => {
    const { result } = renderHook(() => useToast(), { wrapper });
    act(() => void result.current.warning('No servers', 'Buy a plan'));
    act(() => void vi.advanceTimersByTime(3000));
    act(() => {
      result.current.warning('No servers', 'Buy a plan');
      result.current.warning('No servers', 'Another reason');
    });
    expect(result.current.toasts.map((t) => t.description)).toEqual(['Buy a plan', 'Another reason']);
    // Its time runs from the second press.
    act(() => void vi.advanceTimersByTime(3999));
    expect(result.current.toasts).toHaveLength(2);
    act(() => void vi.advanceTimersByTime(1));
    expect(result.current.toasts).toHaveLength(0);
  });

  it('draws the toasts in the zone a screen keeps for them, and in the corner without one', () => {
    function Screen({ zone }: { zone: boolean }) {
      const toast = useToast();
      return (
        <>
          <button type="button" onClick={() => toast.addToast({ type: 'info', title: 'Hello', duration: 0 })}>
            add
          </button>
          {zone && (
            <div data-testid="gap">
              <ToastZone />
            </div>
          )}
        </>
      );
    }
    const { rerender } = render(<Screen zone />, { wrapper });
    fireEvent.click(screen.getByText('add'));
    expect(screen.getByTestId('gap').contains(screen.getByText('Hello'))).toBe(true);
    rerender(<Screen zone={false} />);
    expect(screen.getByText('Hello')).toBeTruthy();
    expect(screen.getByTestId('toast-stack').className).toContain('fixed');
    rerender(<Screen zone />);
    expect(screen.getByTestId('gap').contains(screen.getByText('Hello'))).toBe(true);
  });

  it('refuses use outside a provider', () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useToast())).toThrow('useToast must be used within a ToastProvider');
    spy.mockRestore();
  });
});

describe('toast motion on demand', () => {
  it('draws the first toast at once and keeps drawing toasts once the animation library is in', async () => {
    function Probe() {
      const toast = useToast();
      return (
        <button
          type="button"
          onClick={() => toast.addToast({ type: 'info', title: `T${toast.toasts.length}`, duration: 0 })}
        >
          add
        </button>
      );
    }
    render(<Probe />, { wrapper });
    expect(document.querySelector('[data-toast-type]')).toBeNull();
    fireEvent.click(screen.getByText('add'));
    expect(screen.getByText('T0')).toBeTruthy();
    // The animated stack takes over once its script is here; the toast stays on screen throughout.
    await act(async () => {
      await import('../src/shared/toast/AnimatedToastStack');
    });
    fireEvent.click(screen.getByText('add'));
    await waitFor(() => expect(screen.getByText('T1')).toBeTruthy());
    expect(screen.getByText('T0')).toBeTruthy();
    expect(document.querySelectorAll('[data-toast-type="info"]')).toHaveLength(2);
  });
});
