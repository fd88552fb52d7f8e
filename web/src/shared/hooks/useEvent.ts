import { useEffect, useLayoutEffect, useRef } from 'react';
import { listen, type NativeEvent } from '../../ipc';

/**
 * Subscribes a component to a native event for as long as it is mounted. The handler may change
 * on every render; the latest one is called. Registration is asynchronous, so a cleanup that runs
 * before it resolves (a quick unmount, or the double effect run of strict mode) removes the
 * handler as soon as the registration lands: no duplicate handler is ever left behind.
 */
export function useEvent<T = unknown>(
  event: string | null,
  handler: (payload: T, event: NativeEvent<T>) => void,
): void {
  const handlerRef = useRef(handler);
  // Kept current after each commit (never during render, which React may repeat or throw away);
  // events arrive later than any commit, so they always find the latest handler.
  useLayoutEffect(() => {
    handlerRef.current = handler;
  });

  useEffect(() => {
    if (!event) return;
    let disposed = false;
    let unlisten: (() => void) | null = null;
    listen<T>(event, (e) => {
      if (!disposed) handlerRef.current(e.payload, e);
    }).then(
      (un) => {
        if (disposed) un();
        else unlisten = un;
      },
      () => {
        /* a failed registration leaves nothing to remove */
      },
    );
    return () => {
      disposed = true;
      if (unlisten) {
        unlisten();
        unlisten = null;
      }
    };
  }, [event]);
}
