// Shared frame of the main-pane views: a header with a title and a close
// button, and a scrolling body.
import type { ReactNode } from 'react';
import { Glyph } from './Glyph';

interface Props {
  testId: string;
  title: ReactNode;
  onClose?: () => void;
  actions?: ReactNode;
  children?: ReactNode;
}

export function Panel({ testId, title, onClose, actions, children }: Props) {
  return (
    <div data-testid={testId} style={{ height: '100%', display: 'flex', flexDirection: 'column' }}>
      <div
        style={{
          padding: '12px 20px',
          background: 'var(--bg-2)',
          borderBottom: '1px solid var(--border)',
          display: 'flex',
          alignItems: 'center',
          gap: 10,
          flexShrink: 0,
        }}
      >
        <div style={{ fontSize: 15, fontWeight: 600, flex: 1, minWidth: 0 }}>{title}</div>
        {actions}
        {onClose && (
          <button
            aria-label="Close"
            title="Close"
            data-testid={`${testId}-close`}
            onClick={onClose}
            style={{
              background: 'none',
              border: '1px solid var(--border-2)',
              borderRadius: 4,
              color: 'var(--text-2)',
              padding: '2px 7px',
              cursor: 'pointer',
            }}
          >
            <Glyph name="close" size={10} />
          </button>
        )}
      </div>
      <div style={{ flex: 1, overflow: 'auto', padding: 20 }}>{children}</div>
    </div>
  );
}
