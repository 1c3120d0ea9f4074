// Context-menu primitives: a fixed panel at the pointer, items, separators
// and headings, plus `useMenuSlot`, one slot per kind of menu that any left
// click outside the menus (and outside menu openers) closes.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';

export interface MenuPos {
  x: number;
  y: number;
}

export function useMenuSlot<T extends MenuPos>() {
  const [menu, setMenu] = useState<T | null>(null);
  const close = useCallback(() => setMenu(null), []);
  useEffect(() => {
    if (!menu) return;
    const onClick = (e: MouseEvent) => {
      if (e.button !== 0) return;
      const target = e.target instanceof Element ? e.target : null;
      if (target?.closest('[data-menu], [data-menu-opener]')) return;
      setMenu(null);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setMenu(null);
    };
    window.addEventListener('click', onClick);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('click', onClick);
      window.removeEventListener('keydown', onKey);
    };
  }, [menu]);
  return [menu, setMenu, close] as const;
}

interface MenuProps {
  pos: MenuPos;
  minWidth: number;
  maxHeight?: number;
  testId: string;
  children: ReactNode;
}

const EDGE = 4;

// Where a menu of size w x h opened at (x, y) goes so that it stays inside a
// view of vw x vh: flipped above or to the left of the pointer when it would
// run off, and shifted in when even that does not fit.
export function placeMenu(x: number, y: number, w: number, h: number, vw: number, vh: number): MenuPos {
  const along = (p: number, size: number, view: number): number => {
    if (p + size <= view - EDGE) return p;
    if (p - size >= EDGE) return p - size;
    return Math.max(EDGE, view - size - EDGE);
  };
  return { x: along(x, w, vw), y: along(y, h, vh) };
}

export function Menu({ pos, minWidth, maxHeight, testId, children }: MenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [placed, setPlaced] = useState<MenuPos>(pos);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPlaced(placeMenu(pos.x, pos.y, r.width, r.height, window.innerWidth, window.innerHeight));
  }, [pos.x, pos.y]);
  return (
    <div
      ref={ref}
      data-menu=""
      data-testid={testId}
      role="menu"
      style={{
        position: 'fixed',
        left: placed.x,
        top: placed.y,
        minWidth,
        maxHeight,
        overflowY: maxHeight ? 'auto' : undefined,
        background: 'var(--bg-3)',
        border: '1px solid var(--border-2)',
        borderRadius: 'var(--radius)',
        boxShadow: '0 8px 24px rgba(0, 0, 0, 0.35)',
        padding: '4px 0',
        zIndex: 1500,
      }}
    >
      {children}
    </div>
  );
}

interface ItemProps {
  onSelect?: () => void;
  color?: string;
  disabled?: boolean;
  // The key that does the same from the tree, shown at the right.
  hint?: string;
  children: ReactNode;
}

export function MenuItem({ onSelect, color, disabled, hint, children }: ItemProps) {
  const [hover, setHover] = useState(false);
  const style: CSSProperties = {
    fontSize: 12,
    padding: '6px 10px',
    cursor: disabled ? 'default' : 'pointer',
    color: disabled ? 'var(--text-3)' : (color ?? 'var(--text)'),
    background: hover && !disabled ? 'var(--bg-hover)' : 'transparent',
    whiteSpace: 'nowrap',
    overflow: 'hidden',
    textOverflow: 'ellipsis',
  };
  return (
    <div
      role="menuitem"
      aria-disabled={disabled || undefined}
      style={style}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onClick={() => {
        if (!disabled) onSelect?.();
      }}
    >
      {hint && <span style={{ float: 'right', marginLeft: 16, color: 'var(--text-3)' }}>{hint}</span>}
      {children}
    </div>
  );
}

export function MenuSeparator() {
  return <div role="separator" style={{ height: 1, background: 'var(--border-2)', margin: '4px 0' }} />;
}

export function MenuHeading({ children }: { children: ReactNode }) {
  return (
    <div
      style={{
        fontSize: 10,
        textTransform: 'uppercase',
        color: 'var(--text-3)',
        padding: '6px 10px 2px',
        letterSpacing: '0.04em',
      }}
    >
      {children}
    </div>
  );
}
