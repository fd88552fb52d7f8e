import { useEffect } from 'react';
import { invoke } from '../../ipc';
import { useEvent } from './useEvent';
import { useWindowVisibility } from './useWindowVisibility';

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

let inFlight = 0;

function send(cmd: 'start_traffic_events' | 'stop_traffic_events'): Promise<boolean> {
  const call = () =>
    invoke(cmd).then(
      () => true,
      () => false,
    );
  inFlight += 1;
  // Goes out at once when nothing is on its way, else right after what is.
  const sent = (inFlight === 1 ? call() : queue.then(call, call)).finally(() => {
    inFlight -= 1;
  });
  queue = sent;
  return sent;
}

let lastStart: Promise<boolean> = Promise.resolve(false);

/** A hold on the emitter: call it to give the hold back (once); `started` tells whether the emitter runs. */
export type TrafficHold = (() => void) & { started: Promise<boolean> };

/** Takes a reference on the traffic emitter. */
export function acquireTrafficEmitter(): TrafficHold {
  holders += 1;
  if (holders === 1) lastStart = send('start_traffic_events');
  let released = false;
  const release = (() => {
    if (released) return;
    released = true;
    holders -= 1;
    if (holders === 0) void send('stop_traffic_events');
  }) as TrafficHold;
  release.started = lastStart;
  return release;
}

/** Stops the emitter unless some screen holds it (a screen that shows no traffic right now). */
export function stopTrafficEmitterIfIdle(): void {
  if (holders === 0) void send('stop_traffic_events');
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
 * hands it every "traffic-update". A hidden window lets go of it: nobody looks at the figures.
 */
export function useTrafficStream(onUpdate: (update: TrafficUpdate) => void, enabled = true): void {
  const { isVisible } = useWindowVisibility();
  const on = enabled && isVisible;
  useEffect(() => {
    if (!on) return;
    return acquireTrafficEmitter();
  }, [on]);
  useEvent<TrafficUpdate>(on ? 'traffic-update' : null, onUpdate);
}
