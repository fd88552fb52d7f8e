import { describe, expect, it } from 'vitest';
import { fireEvent, render } from '@testing-library/react';
import { useEscape } from '../src/shared/hooks/useEscape';

function Overlay({ name, open = true, closed }: { name: string; open?: boolean; closed: string[] }) {
  useEscape(() => closed.push(name), open);
  return null;
}

describe('Escape', () => {
  it('closes only the overlay opened last, then the one under it', () => {
    const closed: string[] = [];
    const { rerender } = render(<Overlay name="panel" closed={closed} />);
    rerender(
      <>
        <Overlay name="panel" closed={closed} />
        <Overlay name="dialog" closed={closed} />
      </>,
    );
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(closed).toEqual(['dialog']);
    rerender(
      <>
        <Overlay name="panel" closed={closed} />
        <Overlay name="dialog" open={false} closed={closed} />
      </>,
    );
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.keyDown(window, { key: 'Enter' });
    expect(closed).toEqual(['dialog', 'panel']);
  });

  it('leaves an Escape that a list inside the overlay already took', () => {
    const closed: string[] = [];
    render(<Overlay name="panel" closed={closed} />);
    const event = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    event.preventDefault();
    window.dispatchEvent(event);
    expect(closed).toEqual([]);
  });
});
