import { useEffect } from 'react';
import { invoke } from '../../ipc';
import { useEvent } from './useEvent';

/** Payload of "traffic-update": speeds in bytes per second, totals in bytes. */
export interface TrafficUpdate {
  upload_speed: number;
  download_speed: number;
  upload_total: number;
  download_total: number;
  timestamp: number;
}

// The native traffic emitter is one for the whole page while several screens (the dashboard's
// graph, the compact details sheet) want its events. Each user holds a reference; the first starts
// the emitter and the last one to let go stops it, so no screen stops it under another and none
// leaves it running after everyone has gone. Start and stop go out in the order they were decided.
let holders = 0;
let queue: Promise<unknown> = Promise.resolve();

function send(cmd: 'start_traffic_events' | 'stop_traffic_events'): void {
  queue = queue.then(
    () => invoke(cmd).catch(() => undefined),
    () => undefined,
  );
}

/** Takes a reference on the traffic emitter; the returned function gives it back (once). */
export function acquireTrafficEmitter(): () => void {
  holders += 1;
  if (holders === 1) send('start_traffic_events');
  let released = false;
  return () => {
    if (released) return;
    released = true;
    holders -= 1;
    if (holders === 0) send('stop_traffic_events');
  };
}

/** Number of screens holding the emitter (tests). */
export function trafficEmitterHolders(): number {
  return holders;
}

/** Resolves once every start and stop sent so far has been answered (tests). */
export function trafficEmitterSettled(): Promise<unknown> {
  return queue;
}

/**
 * Keeps the traffic emitter running while the calling component is mounted (and `enabled`), and
 * hands it every "traffic-update".
 */
export function useTrafficStream(onUpdate: (update: TrafficUpdate) => void, enabled = true): void {
  useEffect(() => {
    if (!enabled) return;
    return acquireTrafficEmitter();
  }, [enabled]);
  useEvent<TrafficUpdate>(enabled ? 'traffic-update' : null, onUpdate);
}
