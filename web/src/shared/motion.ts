// Decorative loops (the sign-in's rings, the map's pulse rings, the status strip's dot) are
// repainted every frame in software: left running, a window at rest costs most of a core. They run
// while the body carries MOTION_AWAKE_CLASS, which a screen appearing or the user acting sets for
// a few seconds; then they pause on whatever frame they reached (index.css).

export const MOTION_AWAKE_CLASS = 'motion-awake';
export const MOTION_AWAKE_MS = 4000;

let restTimer: ReturnType<typeof setTimeout> | null = null;
let listening = false;

function rest(): void {
  restTimer = null;
  document.body.classList.remove(MOTION_AWAKE_CLASS);
}

/** Lets the decorative loops run for another few seconds. */
export function wakeMotion(): void {
  if (typeof document === 'undefined') return;
  document.body.classList.add(MOTION_AWAKE_CLASS);
  if (restTimer !== null) clearTimeout(restTimer);
  restTimer = setTimeout(rest, MOTION_AWAKE_MS);
}

// Clicks, keys and the wheel count as the user acting; a pointer merely resting over the window
// does not, or a mouse left on it would keep the page busy.
const WAKING_EVENTS = ['pointerdown', 'keydown', 'wheel'] as const;

/** Wakes the loops now and on every later user action; called once by each screen. */
export function startMotionWatch(): void {
  wakeMotion();
  if (listening || typeof window === 'undefined') return;
  listening = true;
  for (const name of WAKING_EVENTS) window.addEventListener(name, wakeMotion, { capture: true, passive: true });
}

/** Back to the first state (tests). */
export function resetMotion(): void {
  if (restTimer !== null) clearTimeout(restTimer);
  restTimer = null;
  if (listening) for (const name of WAKING_EVENTS) window.removeEventListener(name, wakeMotion, { capture: true });
  listening = false;
  document.body.classList.remove(MOTION_AWAKE_CLASS);
}
