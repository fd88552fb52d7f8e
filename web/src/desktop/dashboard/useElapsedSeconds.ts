import { useEffect, useState } from 'react';
import { useWindowVisibility } from '../../shared/hooks/useWindowVisibility';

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
    let timer: ReturnType<typeof setTimeout>;
    const schedule = () => {
      const intoSecond = (Date.now() - since) % 1000;
      timer = setTimeout(
        () => {
          setTick((n) => n + 1);
          schedule();
        },
        1000 - (intoSecond < 0 ? 0 : intoSecond),
      );
    };
    schedule();
    return () => clearTimeout(timer);
  }, [since, isVisible]);
  return since === null ? 0 : Math.max(0, Math.floor((Date.now() - since) / 1000));
}
