// Header row shared by the Collections, Projects and Recent sections, and
// the rotating chevron used by every collapsible header.
import type { ReactNode } from 'react';
import { Glyph } from './Glyph';

export function Chevron({ collapsed, size = 10 }: { collapsed: boolean; size?: number }) {
  return (
    <span
      aria-hidden
      style={{
        display: 'inline-flex',
        transform: collapsed ? 'rotate(-90deg)' : 'none',
        transition: 'transform 0.15s',
        color: 'var(--text-3)',
      }}
    >
      <Glyph name="chevron-down" size={size} />
    </span>
  );
}

interface Props {
  testId: string;
  icon: ReactNode;
  title: string;
  count?: number;
  collapsed?: boolean;
  onToggle?: () => void;
  button?: ReactNode;
  // The sidebar tree's first item takes the Tab stop.
  tabStop?: boolean;
}

// The section's name is an item of the sidebar tree (level 1); its "+" or
// clear button stays a plain button beside it.
export function SectionHeader({ testId, icon, title, count, collapsed, onToggle, button, tabStop }: Props) {
  const toggleable = onToggle !== undefined;
  return (
    <div
      data-testid={testId}
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 6,
        padding: '7px 12px',
        fontSize: 11,
        fontWeight: 600,
        textTransform: 'uppercase',
        color: 'var(--text-2)',
        letterSpacing: '0.04em',
      }}
    >
      <span
        data-testid={`${testId}-item`}
        role="treeitem"
        aria-level={1}
        aria-expanded={toggleable ? !collapsed : undefined}
        aria-label={title}
        tabIndex={tabStop ? 0 : -1}
        onClick={onToggle}
        style={{ display: 'flex', alignItems: 'center', gap: 6, flex: 1, cursor: toggleable ? 'pointer' : 'default', minWidth: 0 }}
      >
        <span style={{ fontSize: 12, opacity: 0.7, display: 'flex' }}>{icon}</span>
        <span>{title}</span>
        {count !== undefined && <span style={countBadge}>{count}</span>}
        {toggleable && <Chevron collapsed={!!collapsed} />}
      </span>
      {button}
    </div>
  );
}

export const countBadge = {
  background: 'var(--bg-3)',
  color: 'var(--text-3)',
  borderRadius: 8,
  padding: '0 6px',
  fontSize: 10,
  fontWeight: 500,
} as const;

export const headerButton = {
  background: 'none',
  border: 'none',
  color: 'var(--text-3)',
  cursor: 'pointer',
  fontSize: 13,
  lineHeight: 1,
  padding: '0 2px',
} as const;

export function Divider() {
  return <div style={{ height: 1, background: 'var(--border)', margin: '4px 12px' }} />;
}
