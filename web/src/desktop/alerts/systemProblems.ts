/**
 * Problems of the system integration the user must hear about: the proxy core stopping on its own
 * (the native "error-occurred" event of kind "core-stopped") and a system proxy switch that was
 * refused. Callers report them here; the banner shows the latest.
 */
export type SystemProblem =
  | { kind: 'core-stopped'; detail: string; proxyRestored: boolean; proxyError: string | null }
  | { kind: 'proxy-refused'; detail: string };

/** The payload of "error-occurred" for a core that stopped on its own. */
export interface CoreStoppedPayload {
  kind?: unknown;
  message?: unknown;
  lastLine?: unknown;
  proxyRestored?: unknown;
  proxyError?: unknown;
}

type Listener = (problem: SystemProblem | null) => void;
const listeners = new Set<Listener>();
let latest: SystemProblem | null = null;

export function reportSystemProblem(problem: SystemProblem | null): void {
  latest = problem;
  for (const l of listeners) l(problem);
}

export function currentSystemProblem(): SystemProblem | null {
  return latest;
}

export function subscribeSystemProblems(listener: Listener): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

/** The problem an "error-occurred" payload describes; null for another kind. */
export function problemFromEvent(payload: CoreStoppedPayload | null | undefined): SystemProblem | null {
  if (!payload || payload.kind !== 'core-stopped') return null;
  const line = typeof payload.lastLine === 'string' ? payload.lastLine.trim() : '';
  const message = typeof payload.message === 'string' ? payload.message : '';
  return {
    kind: 'core-stopped',
    // The core's own last line says why far more often than its exit status.
    detail: line && line !== 'no output' ? line : message,
    proxyRestored: payload.proxyRestored === true,
    proxyError: typeof payload.proxyError === 'string' ? payload.proxyError : null,
  };
}

/** What a refused `enable_system_proxy` rejected with, without the error kind's prefix. */
export function refusalText(err: unknown): string {
  const text = typeof err === 'string' ? err : err instanceof Error ? err.message : String(err);
  return text.replace(/^Runtime error: /, '').replace(/^Failed to set system proxy: /, '');
}
