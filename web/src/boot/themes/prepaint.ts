import { DEFAULT_THEME_INDEX, THEMES, THEME_STORAGE_KEY, THEME_VARIABLES } from './themes.ts';

/**
 * Source of the small classic script that the entry document runs in its head, before the body
 * exists: it writes the stored theme's colours onto the document element so that the very first
 * frame already has them. It is a file of its own because the page's content security policy
 * allows no inline script. It reads storage exactly as the theme provider does.
 */
export function buildPrepaintScript(): string {
  const props = THEME_VARIABLES.map(([, prop]) => prop);
  const table = THEMES.map((t) => THEME_VARIABLES.map(([key]) => t.colors[key]));
  return (
    '(function(){' +
    `var P=${JSON.stringify(props)},T=${JSON.stringify(table)},i=${DEFAULT_THEME_INDEX};` +
    `try{var n=parseInt(window.localStorage.getItem(${JSON.stringify(THEME_STORAGE_KEY)}),10);` +
    'if(n>=0&&n<T.length)i=n;}catch(e){}' +
    'var s=document.documentElement.style,c=T[i];' +
    'for(var k=0;k<P.length;k++)s.setProperty(P[k],c[k]);' +
    '})();\n'
  );
}
