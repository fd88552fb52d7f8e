import { describe, expect, it } from 'vitest';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fireEvent, render, screen } from '@testing-library/react';
import { Button } from '../src/shared/components/Button';
import { FLAG_CODES, FlagIcon } from '../src/shared/components/FlagIcon';
import { TitleBar } from '../src/shared/components/TitleBar';
import { DRAG_REGION_ATTR, installDragRegions } from '../src/boot/dragRegion';
import { platformFromUserAgent } from '../src/boot/platform';
import { staticFiles } from '../tools/tavrelAssets';
import { installMockIpc } from './mockIpc';
import { InChinese } from './inChinese';

describe('FlagIcon', () => {
  const cases: Array<[string, string | null]> = [
    ['CN', '/flags/cn.svg'],
    ['us', '/flags/us.svg'],
    ['Gb', '/flags/gb.svg'],
    ['OTHER', null],
    ['xx', null],
    ['', null],
  ];
  it.each(cases)('%j shows %s', (code, src) => {
    const { container } = render(<FlagIcon code={code} size={24} />);
    const img = container.querySelector('img');
    if (src) {
      expect(img?.getAttribute('src')).toBe(src);
      expect(img?.getAttribute('loading')).toBe('lazy');
    } else {
      expect(img).toBeNull();
      expect(container.querySelector('[data-flag="globe"] svg')).not.toBeNull();
    }
  });

  it('knows exactly the 70 flags the build copies, and each one exists', () => {
    expect(FLAG_CODES.size).toBe(70);
    const flags = staticFiles(path.resolve(__dirname, '..')).filter((f) => f.fileName.startsWith('flags/'));
    expect(flags.map((f) => f.fileName.slice(6, 8)).sort()).toEqual([...FLAG_CODES].sort());
    for (const f of staticFiles(path.resolve(__dirname, '..'))) expect(existsSync(f.source), f.source).toBe(true);
  });

  it('hides an image that fails to load', () => {
    const { container } = render(<FlagIcon code="de" />);
    const img = container.querySelector('img')!;
    fireEvent.error(img);
    expect(img.className).toContain('invisible');
  });
});

describe('Button', () => {
  it('is disabled with a spinner while loading', () => {
    render(<Button isLoading>Pay</Button>);
    const button = screen.getByRole('button', { name: 'Pay' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.querySelector('svg.animate-spin')).not.toBeNull();
  });
  it('defaults to a primary medium button of type button', () => {
    render(<Button>Go</Button>);
    const button = screen.getByRole('button', { name: 'Go' });
    expect(button.getAttribute('type')).toBe('button');
    expect(button.className).toContain('h-10');
    expect(button.className.split(' ')).toContain('bg-primary');
  });
});

describe('TitleBar and drag regions', () => {
  it('closes the window from the dashboard and a panel elsewhere', () => {
    const ipc = installMockIpc({ 'plugin:window|close': () => null, 'plugin:window|minimize': () => null });
    let closedPanel = 0;
    const { rerender } = render(<TitleBar />, { wrapper: InChinese });
    fireEvent.click(screen.getByTitle('关闭'));
    fireEvent.click(screen.getByTitle('最小化'));
    fireEvent.click(screen.getByTitle('不可用'));
    rerender(<TitleBar currentView="orders" onClosePanel={() => closedPanel++} />);
    fireEvent.click(screen.getByTitle('关闭'));
    rerender(<TitleBar currentView="orders" />);
    fireEvent.click(screen.getByTitle('关闭'));
    expect(ipc.calls.map((c) => c.cmd)).toEqual([
      'plugin:window|close',
      'plugin:window|minimize',
      'plugin:window|close',
    ]);
    expect(closedPanel).toBe(1);
  });

  it('starts a window drag from a drag region but not from its buttons', () => {
    const ipc = installMockIpc({ 'plugin:window|start_dragging': () => null });
    const remove = installDragRegions(document);
    try {
      const { container } = render(
        <div {...{ [DRAG_REGION_ATTR]: '' }} data-testid="strip">
          <span data-testid="label">title</span>
          <button type="button">x</button>
        </div>,
      );
      fireEvent.mouseDown(screen.getByTestId('label'), { button: 0, detail: 1 });
      fireEvent.mouseDown(container.querySelector('button')!, { button: 0, detail: 1 });
      fireEvent.mouseDown(screen.getByTestId('strip'), { button: 2, detail: 1 });
      fireEvent.mouseDown(document.body, { button: 0, detail: 1 });
      expect(ipc.calls.map((c) => c.cmd)).toEqual(['plugin:window|start_dragging']);
    } finally {
      remove();
    }
  });

  const agents: Array<[string, string | null]> = [
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', 'macos'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'linux'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36', 'android'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'ios'],
    ['SomethingElse/1.0', null],
  ];
  it.each(agents)('user agent %j is %s', (ua, name) => expect(platformFromUserAgent(ua)).toBe(name));
});
