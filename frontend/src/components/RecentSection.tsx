// Sidebar section of the five most recently opened files; entries that are
// no longer scanned are greyed out and inert.
import { useState } from 'react';
import { Glyph } from './Glyph';
import type { RecentFile, Skill } from '../types';
import { Divider, headerButton, SectionHeader } from './SectionHeader';

interface Props {
  recentFiles: RecentFile[];
  skills: Skill[];
  onSelect: (skill: Skill) => void;
  onClearRecent: () => void;
}

export const RECENT_SHOWN = 5;

export function RecentSection({ recentFiles, skills, onSelect, onClearRecent }: Props) {
  const [collapsed, setCollapsed] = useState(false);
  if (recentFiles.length === 0) return null;
  return (
    <div data-testid="recent-section">
      <SectionHeader
        testId="recent-header"
        icon={<Glyph name="stopwatch" />}
        title="Recent"
        collapsed={collapsed}
        onToggle={() => setCollapsed((c) => !c)}
        button={
          <button data-testid="clear-recent" title="Clear recent" style={headerButton} onClick={onClearRecent}>
            <Glyph name="close" size={10} />
          </button>
        }
      />
      {!collapsed && (
        <div role="group">
        {recentFiles.slice(0, RECENT_SHOWN).map((f) => {
          const skill = skills.find((s) => s.path === f.path);
          return (
            <div
              key={f.path}
              data-testid="recent-row"
              data-path={f.path}
              data-missing={skill ? undefined : true}
              role="treeitem"
              aria-level={2}
              aria-disabled={skill ? undefined : true}
              tabIndex={-1}
              onClick={skill ? () => onSelect(skill) : undefined}
              style={{
                display: 'flex',
                gap: 6,
                fontSize: 12,
                padding: '3px 12px 3px 28px',
                cursor: skill ? 'pointer' : 'default',
                color: skill ? 'var(--text-2)' : 'var(--text-3)',
                opacity: skill ? 1 : 0.5,
              }}
            >
              <span style={{ flex: 1, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{f.name}</span>
              <span style={{ fontSize: 10, color: 'var(--text-3)' }}>{f.tool}</span>
            </div>
          );
        })}
        </div>
      )}
      <Divider />
    </div>
  );
}
