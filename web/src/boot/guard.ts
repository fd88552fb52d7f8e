// Keeps the web view's own browser functions (context menu, reload, developer tools) away from the
// user until developer mode is unlocked. The flag is read at every event, so unlocking takes effect
// at once and lasts until the page is reloaded.

declare global {
  interface Window {
    __devModeEnabled__?: boolean;
  }
}

export function isDevModeEnabled(): boolean {
  return window.__devModeEnabled__ === true;
}

export function unlockDevMode(): void {
  window.__devModeEnabled__ = true;
}

/** True for a key press that the guard swallows while developer mode is off. */
export function isGuardedKey(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey'>): boolean {
  const mod = e.ctrlKey || e.metaKey;
  if (e.key === 'F5' || e.key === 'F12') return true;
  // Ctrl+R reloads; Ctrl+Shift+R is left alone on purpose (its key value is "R").
  if (mod && e.key === 'r') return true;
  if (mod && e.shiftKey && (e.key === 'I' || e.key === 'i')) return true;
  return false;
}

export function installGuard(doc: Document = document): () => void {
  const onContextMenu = (e: Event) => {
    if (!isDevModeEnabled()) e.preventDefault();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (!isDevModeEnabled() && isGuardedKey(e)) e.preventDefault();
  };
  doc.addEventListener('contextmenu', onContextMenu, true);
  doc.addEventListener('keydown', onKeyDown, true);
  return () => {
    doc.removeEventListener('contextmenu', onContextMenu, true);
    doc.removeEventListener('keydown', onKeyDown, true);
  };
}
