// Header strip of the main-pane views: glyph and title on the left, any
// extra content after them, then the action buttons and the bordered close
// button (test id "<view>-close") at the right.
import type { ReactNode } from 'react';
import '../styles/views.css';
import { Glyph, type GlyphName } from './Glyph';

interface Props {
  testId: string;
  glyph?: GlyphName;
  title: string;
  children?: ReactNode;
  actions?: ReactNode;
  onClose: () => void;
}

export function ViewHeader({ testId, glyph, title, children, actions, onClose }: Props) {
  return (
    <div className="qb-view-header">
      {glyph && (
        <span className="qb-view-glyph" style={{ display: 'inline-flex' }}>
          <Glyph name={glyph} size={14} />
        </span>
      )}
      <span className="qb-view-title">{title}</span>
      {children}
      <span className="qb-view-spacer" />
      {actions}
      <button
        className="qb-bordered-btn"
        aria-label="Close"
        title="Close"
        data-testid={`${testId}-close`}
        onClick={onClose}
      >
        <Glyph name="close" size={10} />
      </button>
    </div>
  );
}
