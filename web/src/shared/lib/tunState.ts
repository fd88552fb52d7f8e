import { useEffect, useState } from 'react';
import { invoke } from '../../ipc';
import { useEvent } from '../hooks/useEvent';

// Whether TUN mode is on, page-wide: the advanced panel switches it, the status strip shows it.
type Listener = (on: boolean) => void;
const listeners = new Set<Listener>();
let known: boolean | null = null;

export const tunState = {
  set(on: boolean): void {
    known = on;
    for (const l of [...listeners]) l(on);
  },
  subscribe(listener: Listener): () => void {
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  },
};

/** True while TUN mode is on and the core runs, so all traffic is carried by the core. */
export function useTunProtection(): boolean {
  const [tun, setTun] = useState<boolean>(known === true);
  const [running, setRunning] = useState(false);
  useEffect(() => {
    let live = true;
    const off = tunState.subscribe((on) => live && setTun(on));
    Promise.all([invoke('get_tun_status'), invoke('get_core_status')]).then(
      ([on, status]) => {
        if (!live) return;
        tunState.set(on === true);
        setRunning((status as { running?: boolean } | null)?.running === true);
      },
      () => {
        /* unknown: not protected */
      },
    );
    return () => {
      live = false;
      off();
    };
  }, []);
  useEvent<{ coreRunning?: boolean }>('core-status-change', (payload) => {
    if (typeof payload?.coreRunning === 'boolean') setRunning(payload.coreRunning);
  });
  return tun && running;
}
