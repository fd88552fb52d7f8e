import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { installGuard, isGuardedKey, unlockDevMode } from '../src/boot/guard';

describe('developer-key guard', () => {
  const keys: Array<[string, Partial<KeyboardEventInit>, boolean]> = [
    ['F5', { key: 'F5' }, true],
    ['F12', { key: 'F12' }, true],
    ['Ctrl+R', { key: 'r', ctrlKey: true }, true],
    ['Cmd+R', { key: 'r', metaKey: true }, true],
    ['Ctrl+Shift+I', { key: 'I', ctrlKey: true, shiftKey: true }, true],
    ['Ctrl+Shift+i', { key: 'i', ctrlKey: true, shiftKey: true }, true],
    ['Cmd+Shift+I', { key: 'I', metaKey: true, shiftKey: true }, true],
    ['Ctrl+Shift+R', { key: 'R', ctrlKey: true, shiftKey: true }, false],
    ['Ctrl+I', { key: 'i', ctrlKey: true }, false],
    ['plain r', { key: 'r' }, false],
    ['F11', { key: 'F11' }, false],
    ['Ctrl+C', { key: 'c', ctrlKey: true }, false],
  ];

  let remove: () => void;
  beforeAll(() => {
    remove = installGuard(document);
  });
  afterEach(() => {
    delete window.__devModeEnabled__;
  });

  it.each(keys)('%s cancelled: %s', (_name, init, cancelled) => {
    expect(isGuardedKey({ ctrlKey: false, metaKey: false, shiftKey: false, key: '', ...init })).toBe(cancelled);
    const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    document.body.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(cancelled);
  });

  it('cancels the context menu until developer mode is unlocked, at once', () => {
    const first = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(first);
    expect(first.defaultPrevented).toBe(true);
    unlockDevMode();
    const second = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(second);
    expect(second.defaultPrevented).toBe(false);
    const f12 = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, key: 'F12' });
    document.body.dispatchEvent(f12);
    expect(f12.defaultPrevented).toBe(false);
  });

  it('can be removed', () => {
    remove();
    const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, key: 'F5' });
    document.body.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(false);
  });
});
