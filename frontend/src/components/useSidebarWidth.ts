// The sidebar's width: dragged by its right edge, kept within bounds and
// remembered across restarts once a drag ends.
import { useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { clampWidth } from '../lib/sidebarModel';
import { recall, remember } from '../lib/viewPrefs';

export const INITIAL_WIDTH = 240;
const WIDTH_KEY = 'qb.sidebarWidth';

export function useSidebarWidth(): { width: number; startResize: (e: ReactMouseEvent) => void } {
  const [width, setWidth] = useState(() => {
    const stored = Number(recall(WIDTH_KEY));
    return stored > 0 ? clampWidth(stored) : INITIAL_WIDTH;
  });
  const dragCleanup = useRef<(() => void) | null>(null);

  useEffect(() => () => dragCleanup.current?.(), []);

  const startResize = useCallback(
    (e: ReactMouseEvent) => {
      e.preventDefault();
      const startX = e.clientX;
      const startWidth = width;
      const body = document.body.style;
      const prevCursor = body.cursor;
      const prevSelect = body.userSelect;
      body.cursor = 'col-resize';
      body.userSelect = 'none';
      const move = (ev: MouseEvent) => setWidth(clampWidth(startWidth + ev.clientX - startX));
      const up = (ev?: MouseEvent) => {
        if (ev) remember(WIDTH_KEY, String(clampWidth(startWidth + ev.clientX - startX)));
        document.removeEventListener('mousemove', move);
        document.removeEventListener('mouseup', up);
        body.cursor = prevCursor;
        body.userSelect = prevSelect;
        dragCleanup.current = null;
      };
      document.addEventListener('mousemove', move);
      document.addEventListener('mouseup', up);
      dragCleanup.current = up;
    },
    [width],
  );

  return { width: clampWidth(width), startResize };
}
