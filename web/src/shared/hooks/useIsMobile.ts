import { useEffect, useState } from 'react';

export const MOBILE_BREAKPOINT = 768;
const QUERY = `(max-width: ${MOBILE_BREAKPOINT - 1}px)`;

/** True while the window is narrower than 768 px; follows both the media query and resizes. */
export function useIsMobile(): boolean {
  const [isMobile, setIsMobile] = useState(() => window.innerWidth < MOBILE_BREAKPOINT);

  useEffect(() => {
    const onResize = () => setIsMobile(window.innerWidth < MOBILE_BREAKPOINT);
    window.addEventListener('resize', onResize);
    let mql: MediaQueryList | null = null;
    const onChange = (e: MediaQueryListEvent) => setIsMobile(e.matches);
    if (typeof window.matchMedia === 'function') {
      mql = window.matchMedia(QUERY);
      mql.addEventListener?.('change', onChange);
    }
    return () => {
      window.removeEventListener('resize', onResize);
      mql?.removeEventListener?.('change', onChange);
    };
  }, []);

  return isMobile;
}
