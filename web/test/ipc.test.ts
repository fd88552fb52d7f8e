import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type IpcModule = typeof import('../src/ipc');

async function freshIpc(): Promise<IpcModule> {
  vi.resetModules();
  return import('../src/ipc');
}

describe('native transport', () => {
  let posted: Array<{ id: number; cmd: string; args: unknown }>;
  beforeEach(() => {
    posted = [];
    (window as { webkit?: unknown }).webkit = {
      messageHandlers: { ipc: { postMessage: (m: { id: number; cmd: string; args: unknown }) => posted.push(m) } },
    };
  });
  afterEach(() => {
    delete (window as { webkit?: unknown }).webkit;
  });

  it('posts calls and settles them by id, with the raw rejection value', async () => {
    // The answer path is fixed once per page, so this module load is the only one that installs it.
    const ipc = await freshIpc();
    expect(ipc.transportKind()).toBe('native');
    const a = ipc.invoke('get_version');
    const b = ipc.invoke('select_proxy', { group: 'G', proxy: 'P' });
    expect(posted).toEqual([
      { id: 1, cmd: 'get_version', args: {} },
      { id: 2, cmd: 'select_proxy', args: { group: 'G', proxy: 'P' } },
    ]);
    const bridge = window.__TAVREL_IPC__!;
    bridge.resolve(2, false, '选择代理失败: 404');
    bridge.resolve(1, true, '0.1.6');
    bridge.resolve(1, true, 'late duplicate answer is ignored');
    bridge.resolve(99, true, 'unknown id is ignored');
    await expect(a).resolves.toBe('0.1.6');
    await expect(b).rejects.toBe('选择代理失败: 404');
    const objectRejection = ipc.invoke('fetch_orders');
    bridge.resolve(3, false, { code: 'E5001' });
    await expect(objectRejection).rejects.toEqual({ code: 'E5001' });

    // Events are delivered locally to every registered handler until it is removed.
    const seen: unknown[] = [];
    const un = await ipc.listen('traffic-update', (e) => seen.push(e.payload));
    bridge.emit('traffic-update', { upload_speed: 1 });
    bridge.emit('other-event', { x: 1 });
    un();
    un();
    bridge.emit('traffic-update', { upload_speed: 2 });
    expect(seen).toEqual([{ upload_speed: 1 }]);
    expect(ipc.listenerCount('traffic-update')).toBe(0);

    // Page scripts cannot replace the answer path.
    expect(() => {
      (window as { __TAVREL_IPC__?: unknown }).__TAVREL_IPC__ = { resolve() {}, emit() {} };
    }).toThrow();
    expect(window.__TAVREL_IPC__).toBe(bridge);
    expect(Object.isFrozen(bridge)).toBe(true);

    // Window controls go the same way.
    void ipc.windowControls.minimize();
    expect(posted.at(-1)).toMatchObject({ cmd: 'plugin:window|minimize', args: {} });
  });
});

describe('event fan-out', () => {
  it('keeps other handlers running when one throws', async () => {
    const ipc = await freshIpc();
    ipc.setTransport({ kind: 'native', invoke: async () => null, subscribe: () => Promise.resolve() });
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    await ipc.listen('e', () => {
      throw new Error('bad');
    });
    await ipc.listen('e', () => seen.push('second'));
    ipc.emitLocal('e', null);
    expect(seen).toEqual(['second']);
    expect(err).toHaveBeenCalled();
  });
});

class FakeEventSource {
  static instances: FakeEventSource[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((m: MessageEvent<string>) => void) | null = null;
  constructor(public url: string) {
    FakeEventSource.instances.push(this);
  }
  open() {
    this.onopen?.();
  }
  send(data: string) {
    this.onmessage?.({ data } as MessageEvent<string>);
  }
  close() {}
}

describe('http transport', () => {
  const fetchMock = vi.fn();
  beforeEach(() => {
    FakeEventSource.instances = [];
    vi.stubGlobal('EventSource', FakeEventSource);
    vi.stubGlobal('fetch', fetchMock);
    fetchMock.mockReset();
    window.history.replaceState(null, '', '/?token=s3cret&x=1#h');
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    window.history.replaceState(null, '', '/');
  });

  const reply = (status: number, body: unknown) =>
    Promise.resolve(new Response(typeof body === 'string' ? body : JSON.stringify(body), { status }));

  it('takes the token from the address, keeps it for reloads and strips it from the address bar', async () => {
    const ipc = await freshIpc();
    expect(ipc.transportKind()).toBe('http');
    expect(window.location.search).toBe('?x=1');
    expect(window.location.hash).toBe('#h');
    expect(sessionStorage.getItem(ipc.TOKEN_STORAGE_KEY)).toBe('s3cret');

    // A reload: no token in the address any more, the stored one is used.
    const again = await freshIpc();
    expect(again.transportKind()).toBe('http');
    fetchMock.mockReturnValueOnce(reply(200, { ok: '0.1.6' }));
    await again.invoke('get_version');
    expect(fetchMock.mock.calls[0][1].headers.Authorization).toBe('Bearer s3cret');
  });

  it('posts calls and answers results and raw rejections', async () => {
    const ipc = await freshIpc();
    fetchMock.mockReturnValueOnce(reply(200, { ok: { running: true } }));
    await expect(ipc.invoke('get_core_status')).resolves.toEqual({ running: true });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('/invoke');
    expect(init.method).toBe('POST');
    expect(JSON.parse(init.body)).toEqual({ cmd: 'get_core_status', args: {} });

    fetchMock.mockReturnValueOnce(reply(200, { err: '{"code":"E4001","message":"x"}' }));
    await expect(ipc.invoke('login', { email: 'a', password: 'b' })).rejects.toBe('{"code":"E4001","message":"x"}');
    fetchMock.mockReturnValueOnce(reply(200, { ok: null }));
    await expect(ipc.invoke('stop_core')).resolves.toBeNull();
    fetchMock.mockReturnValueOnce(reply(401, 'unauthorized'));
    await expect(ipc.invoke('get_version')).rejects.toBe('IPC transport error: HTTP 401');
    fetchMock.mockReturnValueOnce(Promise.reject(new TypeError('network down')));
    await expect(ipc.invoke('get_version')).rejects.toMatch(/^IPC transport error: /);
  });

  it('opens one event stream and delivers its records by name', async () => {
    const ipc = await freshIpc();
    const seen: unknown[] = [];
    const pending = ipc.listen('cache_updated', (e) => seen.push(e.payload));
    expect(FakeEventSource.instances).toHaveLength(1);
    const es = FakeEventSource.instances[0];
    expect(es.url).toBe('/events?token=s3cret');
    es.open();
    const un = await pending;
    await ipc.listen('session_expired', () => seen.push('expired'));
    expect(FakeEventSource.instances).toHaveLength(1);
    es.send(JSON.stringify({ event: 'cache_updated', payload: { key: 'plans', data: [] } }));
    es.send('not json');
    es.send(JSON.stringify({ payload: 'no name' }));
    es.send(JSON.stringify({ event: 'session_expired', payload: { reason: 'token_expired' } }));
    un();
    es.send(JSON.stringify({ event: 'cache_updated', payload: { key: 'orders' } }));
    expect(seen).toEqual([{ key: 'plans', data: [] }, 'expired']);
  });
});

describe('without any transport', () => {
  it('rejects calls at once with a clear text', async () => {
    window.history.replaceState(null, '', '/');
    const ipc = await freshIpc();
    expect(ipc.transportKind()).toBe('none');
    await expect(ipc.invoke('get_version')).rejects.toBe('IPC unavailable: cannot call get_version');
  });
});
