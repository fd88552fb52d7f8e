import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../../ipc';
import type { User } from '../lib/records';
import { subscriptionEvents } from '../lib/subscriptionEvents';
import { useOssConfig, type OssConfig } from '../remoteConfig/OssConfigProvider';

// The page's session state machine: which of five views a screen root shows, and everything
// between the first paint and a working account session. It draws nothing itself.

export type SessionView = 'loading' | 'init_error' | 'login' | 'register' | 'app';

export interface AuthSessionOptions {
  onLoginSuccess?(user: User): void;
  onLogout?(): void;
}

export interface AuthSession {
  view: SessionView;
  user: User | null;
  initError: string | null;
  setView(view: SessionView): void;
  setUser(user: User | null): void;
  handleLoginSuccess(user: User): void;
  handleLogout(): Promise<void>;
  fetchSubscription(tries?: number): Promise<void>;
  retry(): void;
}

/** Wait between two subscription download tries. */
export const SUBSCRIPTION_RETRY_DELAY_MS = 2000;

/** The text of a failed start: a text rejection as it is, else its message. */
export function initErrorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    const message = (err as { message: string }).message;
    if (message) return message;
  }
  return 'Unknown error';
}

/**
 * Switches the system proxy off before the session ends, so the sign-in screen never sits over a
 * proxy the user can no longer turn off from here. The native side leaves alone a proxy it did not
 * set; a failure changes nothing about signing out.
 */
async function releaseSystemProxy(): Promise<void> {
  try {
    await invoke('disable_system_proxy');
  } catch {
    /* signing out goes on */
  }
}

function startBackgroundWork(): void {
  invoke('start_user_refresh').catch(() => {});
  invoke('preload_user_data').catch(() => {});
}

const wait = (ms: number) => new Promise<void>((resolve) => window.setTimeout(resolve, ms));

export function useAuthSession(options: AuthSessionOptions = {}): AuthSession {
  const { setConfig } = useOssConfig();
  const [view, setView] = useState<SessionView>('loading');
  const [user, setUser] = useState<User | null>(null);
  const [initError, setInitError] = useState<string | null>(null);
  const [retryCount, setRetryCount] = useState(0);
  const started = useRef(false);
  const downloading = useRef(false);
  const optionsRef = useRef(options);
  optionsRef.current = options;

  const fetchSubscription = useCallback(async (tries = 3) => {
    if (downloading.current) return;
    downloading.current = true;
    try {
      for (let attempt = 1; attempt <= tries; attempt += 1) {
        try {
          const fresh = await invoke('fetch_and_save_subscription');
          setUser(fresh);
          subscriptionEvents.emit();
          return;
        } catch {
          if (attempt < tries) await wait(SUBSCRIPTION_RETRY_DELAY_MS);
        }
      }
    } finally {
      downloading.current = false;
    }
  }, []);

  useEffect(() => {
    // Strict mode runs effects twice: the flag keeps the start to one run per mount or retry.
    if (started.current) return;
    started.current = true;
    void (async () => {
      try {
        setConfig((await invoke('init_oss_config')) as OssConfig);
      } catch (err) {
        setInitError(initErrorText(err));
        setView('init_error');
        return;
      }
      try {
        const valid = await invoke('check_session');
        if (valid !== true) {
          setView('login');
          return;
        }
        const account = await invoke('get_user_info');
        setUser(account);
        setView('app');
      } catch {
        setView('login');
        return;
      }
      void fetchSubscription(3);
      startBackgroundWork();
    })();
  }, [retryCount, setConfig, fetchSubscription]);

  useEffect(() => {
    const removers: Array<() => void> = [];
    let disposed = false;
    const keep = (p: Promise<() => void>) =>
      p.then(
        (un) => (disposed ? un() : removers.push(un)),
        () => {
          /* without the event the session still works; it only reacts later */
        },
      );
    keep(
      listen<User>('user_info_updated', (e) => {
        if (e.payload && typeof e.payload === 'object') {
          setUser(e.payload);
          subscriptionEvents.emit();
        }
      }),
    );
    keep(
      listen('session_expired', () => {
        void releaseSystemProxy();
        setUser(null);
        setView('login');
      }),
    );
    return () => {
      disposed = true;
      for (const un of removers.splice(0)) un();
    };
  }, []);

  const handleLoginSuccess = useCallback(
    (account: User) => {
      setUser(account);
      setView('app');
      void fetchSubscription(3);
      startBackgroundWork();
      optionsRef.current.onLoginSuccess?.(account);
    },
    [fetchSubscription],
  );

  const handleLogout = useCallback(async () => {
    await releaseSystemProxy();
    try {
      await invoke('logout');
    } catch {
      /* the page forgets the session either way */
    }
    setUser(null);
    setView('login');
    optionsRef.current.onLogout?.();
  }, []);

  const retry = useCallback(() => {
    setInitError(null);
    setView('loading');
    started.current = false;
    setRetryCount((n) => n + 1);
  }, []);

  return { view, user, initError, setView, setUser, handleLoginSuccess, handleLogout, fetchSubscription, retry };
}
