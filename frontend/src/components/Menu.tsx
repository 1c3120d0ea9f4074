// Context-menu primitives: a fixed panel at the pointer, items, separators
// and headings, plus `useMenuSlot`, one slot per kind of menu that any left
// click outside the menus (and outside menu openers) closes.
import { useCallback, useEffect, useState, type CSSProperties, type ReactNode } from 'react';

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
    window.addEventListener('click', onClick);
    return () => window.removeEventListener('click', onClick);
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

export function Menu({ pos, minWidth, maxHeight, testId, children }: MenuProps) {
  return (
    <div
      data-menu=""
      data-testid={testId}
      role="menu"
      style={{
        position: 'fixed',
        left: pos.x,
        top: pos.y,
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
  children: ReactNode;
}

export function MenuItem({ onSelect, color, disabled, children }: ItemProps) {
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
