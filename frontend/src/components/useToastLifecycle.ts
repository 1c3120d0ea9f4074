// Fade-in on the next animation frame, fade-out after `visibleMs`, and the
// slot cleared 200 ms after the fade-out starts (also when closed early).
import { useCallback, useEffect, useRef, useState } from 'react';

export const TOAST_FADE_MS = 200;

export function useToastLifecycle(visibleMs: number, onDone: () => void) {
  const [shown, setShown] = useState(false);
  const doneRef = useRef(onDone);
  doneRef.current = onDone;
  const closing = useRef(false);
  const clearTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const close = useCallback(() => {
    if (closing.current) return;
    closing.current = true;
    setShown(false);
    clearTimer.current = setTimeout(() => doneRef.current(), TOAST_FADE_MS);
  }, []);

  useEffect(() => {
    closing.current = false;
    const raf = requestAnimationFrame(() => setShown(true));
    const hide = setTimeout(close, visibleMs);
    return () => {
      cancelAnimationFrame(raf);
      clearTimeout(hide);
      if (clearTimer.current) clearTimeout(clearTimer.current);
    };
  }, [visibleMs, close]);

  return { shown, close };
}
