// The window's title bar: the drag region for the shell, the product name
// and a refresh button that is excluded from dragging.
import type { CSSProperties } from 'react';
import { Glyph } from './Glyph';

type DragStyle = CSSProperties & { WebkitAppRegion?: 'drag' | 'no-drag' };

interface Props {
  onRefresh: () => void;
}

export function TitleBar({ onRefresh }: Props) {
  const bar: DragStyle = {
    height: 'var(--titlebar-h)',
    flexShrink: 0,
    background: 'var(--bg)',
    borderBottom: '1px solid var(--border)',
    position: 'relative',
    zIndex: 10,
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
    WebkitAppRegion: 'drag',
  };
  const button: DragStyle = {
    position: 'absolute',
    right: 12,
    top: '50%',
    transform: 'translateY(-50%)',
    background: 'none',
    border: '1px solid var(--border-2)',
    borderRadius: 4,
    color: 'var(--text-2)',
    fontSize: 13,
    lineHeight: 1,
    padding: '3px 6px',
    cursor: 'pointer',
    WebkitAppRegion: 'no-drag',
  };
  return (
    <div data-testid="titlebar" data-drag-region="true" style={bar}>
      <span
        style={{
          fontFamily: 'var(--font-mono)',
          fontSize: 12,
          fontWeight: 600,
          color: 'var(--text-3)',
          letterSpacing: '0.1em',
          textTransform: 'uppercase',
        }}
      >
        Quill Bay
      </span>
      <button
        data-testid="refresh-button"
        data-drag-region="false"
        aria-label="Refresh"
        title="Refresh"
        onClick={onRefresh}
        style={button}
      >
        <Glyph name="refresh" size={13} />
      </button>
    </div>
  );
}
