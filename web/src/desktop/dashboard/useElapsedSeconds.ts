import { useEffect, useLayoutEffect, useState, type RefObject } from 'react';
import { useWindowVisibility } from '../../shared/hooks/useWindowVisibility';

function elapsedSeconds(since: number | null): number {
  return since === null ? 0 : Math.max(0, Math.floor((Date.now() - since) / 1000));
}

/** Calls `tick` on each whole second after `since`; answers the cancel. */
function everySecondAfter(since: number, tick: () => void): () => void {
  let timer: ReturnType<typeof setTimeout>;
  const schedule = () => {
    const intoSecond = (Date.now() - since) % 1000;
    timer = setTimeout(
      () => {
        tick();
        schedule();
      },
      1000 - (intoSecond < 0 ? 0 : intoSecond),
    );
  };
  schedule();
  return () => clearTimeout(timer);
}

/**
 * Whole seconds since `since` (a Date.now() instant; 0 when null), ticking once a second in the
 * component that shows them, so the timer redraws its own text and nothing around it. A hidden
 * window does not tick: the count is read from the clock again when it shows.
 */
export function useElapsedSeconds(since: number | null): number {
  const { isVisible } = useWindowVisibility();
  const [, setTick] = useState(0);
  useEffect(() => {
    if (since === null || !isVisible) return;
    return everySecondAfter(since, () => setTick((n) => n + 1));
  }, [since, isVisible]);
  return elapsedSeconds(since);
}

/**
 * Keeps the text of `ref`'s element at `format(seconds since since)`, written into the element's
 * text directly once a second rather than through a render. The dashboard's timer is what changes
 * at rest while connected, and a render a second (the scheduler's task, the component, the commit)
 * was about a quarter of what each tick cost the page's main thread (1.2 of 4.7 ms). The element
 * must have no children of React's: its text is this hook's alone. Hidden, it does not tick; it
 * reads the clock again when shown.
 */
export function useElapsedText(
  ref: RefObject<HTMLElement | null>,
  since: number | null,
  format: (seconds: number) => string,
): void {
  const { isVisible } = useWindowVisibility();
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const write = () => {
      const text = format(elapsedSeconds(since));
      // Changing the text node's data keeps the node: a characterData change, not a new child.
      const node = element.firstChild;
      if (node && node.nodeType === Node.TEXT_NODE && element.childNodes.length === 1) {
        if (node.nodeValue !== text) node.nodeValue = text;
      } else {
        element.textContent = text;
      }
    };
    write();
    if (since === null || !isVisible) return;
    return everySecondAfter(since, write);
  }, [ref, since, isVisible, format]);
}
