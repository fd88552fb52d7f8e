import { useLayoutEffect, type RefObject } from 'react';

// Sheets of the compact screens move with the Web Animations API: no animation library in the
// compact dashboard's own chunk, and nothing the page's content security policy would refuse.

const reduceMotion = () =>
  typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

/** Slides the element up from below the window when it mounts. */
export function useSlideUp(ref: RefObject<HTMLElement | null>, durationMs = 260): void {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof el.animate !== 'function' || reduceMotion()) return;
    el.animate([{ transform: 'translateY(100%)' }, { transform: 'translateY(0)' }], {
      duration: durationMs,
      easing: 'cubic-bezier(0.22, 1, 0.36, 1)',
    });
  }, [ref, durationMs]);
}

/** Slides the element down out of the window, then calls `done`. */
export function slideDown(el: HTMLElement | null, done: () => void, durationMs = 200): void {
  if (!el || typeof el.animate !== 'function' || reduceMotion()) {
    done();
    return;
  }
  const animation = el.animate([{ transform: 'translateY(0)' }, { transform: 'translateY(100%)' }], {
    duration: durationMs,
    easing: 'ease-in',
    fill: 'forwards',
  });
  animation.onfinish = done;
  animation.oncancel = done;
}

/** Fades the element in when it mounts. */
export function useFadeIn(ref: RefObject<HTMLElement | null>, durationMs = 180): void {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof el.animate !== 'function' || reduceMotion()) return;
    el.animate([{ opacity: 0 }, { opacity: 1 }], { duration: durationMs, easing: 'ease-out' });
  }, [ref, durationMs]);
}
