import { windowControls } from '../ipc';

// Elements carrying this attribute move the window when pressed and dragged. The window has no
// native decorations, so the page's own title bar and headers are the only handles.
export const DRAG_REGION_ATTR = 'data-tavrel-drag-region';

const INTERACTIVE = 'button, a, input, textarea, select, [role="button"], [data-no-drag]';

export function installDragRegions(doc: Document = document): () => void {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || e.detail > 1) return;
    const target = e.target as Element | null;
    if (!target || typeof target.closest !== 'function') return;
    const region = target.closest(`[${DRAG_REGION_ATTR}]`);
    if (!region) return;
    // A button inside a drag strip stays a button.
    const interactive = target.closest(INTERACTIVE);
    if (interactive && region.contains(interactive)) return;
    e.preventDefault();
    windowControls.startDragging().catch(() => {
      /* dragging is a convenience; nothing to report */
    });
  };
  doc.addEventListener('mousedown', onMouseDown);
  return () => doc.removeEventListener('mousedown', onMouseDown);
}
