import { DRAG_REGION_ATTR } from '../../boot/dragRegion';

// Screens mark their window handles with the class "drag-region"; the shell knows them by an
// attribute. Elements added later (a panel opening, a view changing) are tagged at the page's next
// idle moment, one tagging covering every change that arrives while it is pending.

export const DRAG_REGION_CLASS = 'drag-region';

export function tagDragRegions(root: ParentNode = document): number {
  let tagged = 0;
  root.querySelectorAll(`.${DRAG_REGION_CLASS}`).forEach((el) => {
    if (!el.hasAttribute(DRAG_REGION_ATTR)) {
      el.setAttribute(DRAG_REGION_ATTR, '');
      tagged += 1;
    }
  });
  return tagged;
}

type IdleWindow = Window & {
  requestIdleCallback?: (cb: () => void) => number;
  cancelIdleCallback?: (id: number) => void;
};

/** Tags now and after every change of the body; the returned function stops the watcher. */
export function watchDragRegions(doc: Document = document): () => void {
  const win = (doc.defaultView ?? window) as IdleWindow;
  tagDragRegions(doc);
  let pending: { cancel(): void } | null = null;
  const schedule = () => {
    if (pending) return;
    const run = () => {
      pending = null;
      tagDragRegions(doc);
    };
    if (typeof win.requestIdleCallback === 'function') {
      const id = win.requestIdleCallback(run);
      pending = { cancel: () => win.cancelIdleCallback?.(id) };
    } else {
      const id = win.setTimeout(run, 1);
      pending = { cancel: () => win.clearTimeout(id) };
    }
  };
  const observer = new MutationObserver(schedule);
  observer.observe(doc.body, { childList: true, subtree: true });
  return () => {
    observer.disconnect();
    pending?.cancel();
    pending = null;
  };
}
