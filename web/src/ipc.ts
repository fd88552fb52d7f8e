// The page's only road to the native half: named commands with a JSON argument object, and named
// events pushed by the native side. Two transports, picked once when this module loads:
//
//  - "native": inside the application's web view. Calls go out through the WebKit script message
//    handler "ipc"; the native side answers through window.__TAVREL_IPC__.resolve(id, ok, value)
//    and pushes events through window.__TAVREL_IPC__.emit(name, payload).
//  - "http": under the test harness, which serves the page over loopback. The bearer token comes
//    from the page address (?token=...) and is kept in session storage so a reload still works.
//    Calls are POST /invoke; events arrive as Server-Sent Events from GET /events.
//
// A rejected call rejects with the raw rejection value (usually a text), exactly as the native
// command produced it; screens map it themselves (mapBackendError).

import type { CommandArgs, CommandName, CommandResults, EventName } from './commands.gen';

export type { CommandArgs, CommandName, CommandResults, EventName };

export type InvokeArgs = Record<string, unknown>;

/** A shell plug-in's own command ("plugin:window|minimize"), answered by the page bridge. */
export type PluginCommandName = `plugin:${string}|${string}`;

type ArgsOf<N> = N extends CommandName ? CommandArgs[N] : InvokeArgs;
// The argument object may be left out only when the command needs none.
export type ArgsParam<N> = Record<string, never> extends ArgsOf<N> ? [args?: ArgsOf<N>] : [args: ArgsOf<N>];
/** What a command answers: its declared type, or `unknown` until the native half declares one. */
export type ResultOf<N> = N extends keyof CommandResults ? CommandResults[N] : unknown;

export interface NativeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: NativeEvent<T>) => void;
export type UnlistenFn = () => void;

export interface Transport {
  readonly kind: 'native' | 'http' | 'none';
  invoke(cmd: string, args: InvokeArgs): Promise<unknown>;
  /** Resolves once events for this page are being delivered. */
  subscribe(): Promise<void>;
}

interface WebkitIpcHandler {
  postMessage(message: unknown): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: WebkitIpcHandler } };
    __TAVREL_IPC__?: {
      resolve(id: number, ok: boolean, value: unknown): void;
      emit(name: string, payload: unknown): void;
    };
  }
}

export const TOKEN_STORAGE_KEY = 'tavrel-harness-token';

// ---------------------------------------------------------------------------------------------
// Local event fan-out, shared by both transports.

const handlers = new Map<string, Map<number, EventHandler>>();
let nextHandlerId = 1;

function dispatchEvent(name: string, payload: unknown): void {
  const byId = handlers.get(name);
  if (!byId) return;
  // Copy first: a handler may unlisten itself (or others) while we iterate.
  for (const [id, handler] of [...byId]) {
    if (!byId.has(id)) continue;
    try {
      handler({ event: name, id, payload });
    } catch (err) {
      // One faulty screen handler must not keep the event from the others.
      console.error(`[ipc] handler for "${name}" threw`, err);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Native transport (WebKitGTK).

function createNativeTransport(handler: WebkitIpcHandler): Transport {
  const pending = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
  let nextCallId = 1;

  const bridge = {
    resolve(id: number, ok: boolean, value: unknown): void {
      const entry = pending.get(id);
      if (!entry) return; // late or unknown answer: nothing waits for it
      pending.delete(id);
      if (ok) entry.resolve(value);
      else entry.reject(value);
    },
    emit(name: string, payload: unknown): void {
      if (typeof name !== 'string') return;
      dispatchEvent(name, payload);
    },
  };
  // Fixed in place so that no script of the page can swap the answer path out from under us.
  try {
    Object.defineProperty(window, '__TAVREL_IPC__', {
      value: Object.freeze(bridge),
      writable: false,
      configurable: false,
      enumerable: false,
    });
  } catch (err) {
    // Only a second load of this module in one page (development reloads) gets here.
    console.error('[ipc] answer path already installed', err);
  }

  return {
    kind: 'native',
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextCallId++;
        pending.set(id, { resolve, reject });
        try {
          handler.postMessage({ id, cmd, args });
        } catch (err) {
          pending.delete(id);
          reject(String(err));
        }
      });
    },
    subscribe: () => Promise.resolve(),
  };
}

// ---------------------------------------------------------------------------------------------
// HTTP transport (test harness).

function readHarnessToken(): string | null {
  let token: string | null = null;
  try {
    const url = new URL(window.location.href);
    token = url.searchParams.get('token');
    if (token) {
      try {
        window.sessionStorage.setItem(TOKEN_STORAGE_KEY, token);
      } catch {
        /* storage refused: this load still works, a reload will not */
      }
      // Keep the secret out of the address bar and of anything that copies the address.
      url.searchParams.delete('token');
      try {
        window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash);
      } catch {
        /* not fatal */
      }
      return token;
    }
    token = window.sessionStorage.getItem(TOKEN_STORAGE_KEY);
  } catch {
    token = null;
  }
  return token || null;
}

const SSE_OPEN_WAIT_MS = 3000;

function createHttpTransport(token: string): Transport {
  let source: EventSource | null = null;
  let opened: Promise<void> | null = null;

  function openEvents(): Promise<void> {
    if (opened) return opened;
    opened = new Promise<void>((resolve) => {
      const es = new EventSource(`/events?token=${encodeURIComponent(token)}`);
      source = es;
      // EventSource reconnects by itself; a listener is never refused, it simply waits at most
      // this long for the stream to be up before reporting itself registered.
      const timer = window.setTimeout(resolve, SSE_OPEN_WAIT_MS);
      es.onopen = () => {
        window.clearTimeout(timer);
        resolve();
      };
      es.onmessage = (msg: MessageEvent<string>) => {
        let record: unknown;
        try {
          record = JSON.parse(msg.data);
        } catch {
          return;
        }
        if (record && typeof record === 'object' && typeof (record as { event?: unknown }).event === 'string') {
          const r = record as { event: string; payload?: unknown };
          dispatchEvent(r.event, r.payload ?? null);
        }
      };
    });
    return opened;
  }

  return {
    kind: 'http',
    async invoke(cmd, args) {
      let response: Response;
      try {
        response = await fetch('/invoke', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
          body: JSON.stringify({ cmd, args }),
        });
      } catch (err) {
        throw `IPC transport error: ${String(err)}`;
      }
      let body: unknown;
      try {
        body = await response.json();
      } catch {
        throw `IPC transport error: HTTP ${response.status}`;
      }
      if (body && typeof body === 'object') {
        if ('ok' in body) return (body as { ok: unknown }).ok;
        if ('err' in body) throw (body as { err: unknown }).err;
      }
      throw `IPC transport error: HTTP ${response.status}`;
    },
    subscribe: openEvents,
    // exposed for tests that want to close the stream
    get source() {
      return source;
    },
  } as Transport;
}

// ---------------------------------------------------------------------------------------------
// No transport: a plain browser without the harness token. Calls fail clearly instead of hanging.

const noTransport: Transport = {
  kind: 'none',
  invoke: (cmd) => Promise.reject(`IPC unavailable: cannot call ${cmd}`),
  subscribe: () => Promise.resolve(),
};

export function detectTransport(): Transport {
  if (typeof window === 'undefined') return noTransport;
  const handler = window.webkit?.messageHandlers?.ipc;
  if (handler && typeof handler.postMessage === 'function') return createNativeTransport(handler);
  const token = readHarnessToken();
  if (token) return createHttpTransport(token);
  return noTransport;
}

let transport: Transport = detectTransport();

/** Replaces the transport (tests only). */
export function setTransport(next: Transport): void {
  transport = next;
}

export function transportKind(): Transport['kind'] {
  return transport.kind;
}

/**
 * Calls a native command. Resolves with its JSON result; rejects with its raw rejection value.
 * The name, the argument object and the result are typed by the native declarations
 * (commands.gen.ts). The only type parameter is the name, always taken from the call, so no caller
 * can switch the argument check off; a command whose answer is not declared yet resolves to
 * `unknown`, which the caller narrows or asserts where it is read: `(await invoke('x', args)) as T`.
 */
export function invoke<N extends CommandName | PluginCommandName>(cmd: N, ...rest: ArgsParam<N>): Promise<ResultOf<N>> {
  const [args] = rest;
  return transport.invoke(cmd, (args ?? {}) as InvokeArgs) as Promise<ResultOf<N>>;
}

/**
 * Registers a handler for a native event. Resolves with the function that removes it; calling
 * that function more than once is harmless.
 */
// Native events are named in commands.gen.ts; other names stay allowed for the page's own
// (emitLocal) and for events a branch adds before the native side emits them.
export type ListenName = EventName | (string & {});

export async function listen<T = unknown>(event: ListenName, handler: EventHandler<T>): Promise<UnlistenFn> {
  const id = nextHandlerId++;
  let byId = handlers.get(event);
  if (!byId) {
    byId = new Map();
    handlers.set(event, byId);
  }
  byId.set(id, handler as EventHandler);
  const unlisten = () => {
    const current = handlers.get(event);
    if (!current) return;
    current.delete(id);
    if (current.size === 0) handlers.delete(event);
  };
  try {
    await transport.subscribe();
  } catch (err) {
    unlisten();
    throw err;
  }
  return unlisten;
}

/** Number of live handlers for an event (tests and diagnostics). */
export function listenerCount(event: string): number {
  return handlers.get(event)?.size ?? 0;
}

/** Delivers an event to the page's handlers as if the native side had sent it (tests only). */
export function emitLocal(event: string, payload: unknown): void {
  dispatchEvent(event, payload);
}

// Window plug-in calls, used by the title bar and the drag regions.
export const windowControls = {
  close: () => invoke('plugin:window|close'),
  minimize: () => invoke('plugin:window|minimize'),
  startDragging: () => invoke('plugin:window|start_dragging'),
};
