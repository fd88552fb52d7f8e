import { DEFAULT_THEME_INDEX, THEMES, THEME_CACHE_KEY, THEME_STORAGE_KEY, THEME_VARIABLES } from './themes.ts';

/**
 * Source of the small classic script that the entry document runs in its head, before the body
 * exists: it writes the stored theme's colours onto the document element so that the very first
 * frame already has them. It is a file of its own because the page's content security policy
 * allows no inline script. It reads storage exactly as the theme provider does: the cached copy of
 * the chosen theme when it is for the stored index, else that index's colours from the table it
 * carries (a start after the copy was lost still paints its first frame right).
 */
export function buildPrepaintScript(): string {
  const props = THEME_VARIABLES.map(([, prop]) => prop);
  const keys = THEME_VARIABLES.map(([key]) => key);
  const table = THEMES.map((t) => THEME_VARIABLES.map(([key]) => t.colors[key]));
  return (
    '(function(){' +
    `var P=${JSON.stringify(props)},K=${JSON.stringify(keys)},T=${JSON.stringify(table)},i=${DEFAULT_THEME_INDEX},c;` +
    `try{var n=parseInt(window.localStorage.getItem(${JSON.stringify(THEME_STORAGE_KEY)}),10);` +
    'if(n>=0&&n<T.length)i=n;' +
    `var b=JSON.parse(window.localStorage.getItem(${JSON.stringify(THEME_CACHE_KEY)}));` +
    'if(b&&b.index===i&&b.theme&&b.theme.colors){var x=[];' +
    'for(var j=0;j<K.length;j++){var v=b.theme.colors[K[j]];if(typeof v!=="string"){x=null;break;}x.push(v);}' +
    'if(x)c=x;}}catch(e){}' +
    'var s=document.documentElement.style;c=c||T[i];' +
    'for(var k=0;k<P.length;k++)s.setProperty(P[k],c[k]);' +
    '})();\n'
  );
}
