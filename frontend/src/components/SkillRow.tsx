// One skill in the sidebar tree: click selects (Ctrl/Meta toggles it in the
// multi-selection, Shift adds a range), right-click opens the skill menu.
// Marks show team management, sync state, folder skills, warnings, the
// tools sharing the file and the collection-remove button.
import { memo, useState } from 'react';
import { baseName, toolMeta } from '../lib/format';
import { ROW_HEIGHT } from '../lib/treeRows';
import { Glyph } from './Glyph';
import type { SyncMark } from '../lib/sidebarModel';
import type { Skill, ToolMeta, ValidationWarning } from '../types';

export interface SkillRowProps {
  skill: Skill;
  tools: ToolMeta[];
  active: boolean;
  selected: boolean;
  flashing: boolean;
  disabled: boolean;
  // The row stands for a disabled file (not on disk at its path): it cannot
  // open or join the selection; it offers "Enable".
  disabledEntry?: boolean;
  onEnable?: (path: string) => void;
  teamManaged: boolean;
  syncMark: SyncMark;
  warnings: ValidationWarning[] | null | undefined;
  // Set while a collection containing the skill is active.
  onRemoveFromCollection?: (path: string) => void;
  onSelect: (skill: Skill) => void;
  onToggleSelect: (path: string, on: boolean) => void;
  onRangeSelect: (path: string) => void;
  onContextMenu: (path: string, x: number, y: number) => void;
  // Place among the files of its kind, told to assistive technology because
  // the list draws only the rows in view.
  setSize?: number;
  posInSet?: number;
}

const mark = { fontSize: 10, marginRight: 4, flexShrink: 0 } as const;

function SkillRowImpl(p: SkillRowProps) {
  const [hover, setHover] = useState(false);
  const { skill } = p;
  const highlighted = p.selected || p.active;
  const background = p.flashing
    ? 'rgba(62, 207, 142, 0.15)'
    : highlighted
      ? 'var(--accent-dim)'
      : hover
        ? 'var(--bg-hover)'
        : 'transparent';
  const warnings = p.warnings ?? [];
  return (
    <div
      data-testid="skill-row"
      data-path={skill.path}
      data-active={p.active || undefined}
      data-selected={p.selected || undefined}
      data-disabled={p.disabled || undefined}
      data-conflict-copy={skill.conflictOf ? '' : undefined}
      role="treeitem"
      aria-level={3}
      aria-setsize={p.setSize}
      aria-posinset={p.posInSet}
      aria-selected={p.selected || p.active}
      tabIndex={-1}
      title={p.disabledEntry ? `${skill.path} (disabled)` : skill.path}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onClick={(e) => {
        if (p.disabledEntry) {
          // A click from the keyboard carries no pointer position.
          const r = e.currentTarget.getBoundingClientRect();
          const pointer = e.clientX !== 0 || e.clientY !== 0;
          p.onContextMenu(skill.path, pointer ? e.clientX : r.left + 24, pointer ? e.clientY : r.bottom);
          return;
        }
        if (e.ctrlKey || e.metaKey) p.onToggleSelect(skill.path, true);
        else if (e.shiftKey) p.onRangeSelect(skill.path);
        else p.onSelect(skill);
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        p.onContextMenu(skill.path, e.clientX, e.clientY);
      }}
      style={{
        display: 'flex',
        alignItems: 'center',
        height: ROW_HEIGHT.skill,
        boxSizing: 'border-box',
        fontSize: 12,
        padding: '3px 10px 3px 34px',
        cursor: 'pointer',
        color: p.active ? 'var(--text)' : 'var(--text-2)',
        background,
        transition: 'background 1s',
        borderLeft: `2px solid ${highlighted ? 'var(--accent)' : 'transparent'}`,
        opacity: p.disabled ? 0.45 : 1,
        whiteSpace: 'nowrap',
      }}
    >
      {p.teamManaged && (
        <span data-testid="mark-lock" title="Managed by team" style={mark}>
          <Glyph name="lock" size={10} />
        </span>
      )}
      {p.syncMark === 'syncing' && (
        <span
          data-testid="mark-syncing"
          title="Syncing..."
          style={{ ...mark, display: 'inline-block', animation: 'spin 1s linear infinite' }}
        >
          <Glyph name="sync" size={10} />
        </span>
      )}
      {p.syncMark === 'conflict' && (
        <span data-testid="mark-conflict" title="Sync conflict" style={{ ...mark, color: 'var(--yellow)' }}>
          <Glyph name="warning" size={10} />
        </span>
      )}
      {p.syncMark === 'synced' && (
        <span data-testid="mark-synced" title="Synced" style={mark}>
          <Glyph name="cloud" size={10} />
        </span>
      )}
      {skill.directory !== '' && (
        <span data-testid="mark-folder" title="Folder skill" style={mark}>
          <Glyph name="folder" size={10} />
        </span>
      )}
      {skill.conflictOf && (
        <span data-testid="mark-conflict-copy" title={`Conflict copy of ${baseName(skill.conflictOf)}`} style={{ ...mark, color: 'var(--yellow)' }}>
          <Glyph name="copy" size={10} />
        </span>
      )}
      <span style={{ overflow: 'hidden', textOverflow: 'ellipsis', minWidth: 0 }}>{skill.name || baseName(skill.path)}</span>
      {skill.conflictOf && (
        <span style={{ fontSize: 10, color: 'var(--yellow)', marginLeft: 6, flexShrink: 0 }}>conflict copy</span>
      )}
      {warnings.length > 0 && (
        <span
          data-testid="mark-warning"
          title={warnings.map((w) => w.message).join('\n')}
          style={{ width: 6, height: 6, borderRadius: 3, background: 'var(--yellow)', marginLeft: 6, flexShrink: 0 }}
        />
      )}
      {skill.tools && skill.tools.length > 1 && (
        <span data-testid="mark-tools" style={{ display: 'flex', gap: 2, marginLeft: 6, flexShrink: 0 }}>
          {skill.tools.map((t, i) => {
            const meta = toolMeta(t, p.tools);
            return (
              <span
                key={`${t}-${i}`}
                title={meta.label}
                style={{ width: 6, height: 6, borderRadius: 3, background: meta.color }}
              />
            );
          })}
        </span>
      )}
      <span style={{ flex: 1 }} />
      {p.disabledEntry && p.onEnable && (
        <button
          data-testid="enable-row"
          tabIndex={-1}
          onClick={(e) => {
            e.stopPropagation();
            p.onEnable?.(skill.path);
          }}
          style={{
            background: 'none',
            border: '1px solid var(--border-2)',
            borderRadius: 4,
            color: 'var(--text-2)',
            cursor: 'pointer',
            fontSize: 10,
            padding: '0 5px',
            flexShrink: 0,
            fontFamily: 'inherit',
          }}
        >
          Enable
        </button>
      )}
      {p.onRemoveFromCollection && (
        <button
          data-testid="remove-from-collection"
          title="Remove from collection"
          onClick={(e) => {
            e.stopPropagation();
            p.onRemoveFromCollection?.(skill.path);
          }}
          style={{
            background: 'none',
            border: 'none',
            color: 'var(--text-3)',
            cursor: 'pointer',
            fontSize: 12,
            padding: '0 2px',
            flexShrink: 0,
          }}
        >
          {'\u2212'}
        </button>
      )}
    </div>
  );
}

export const SkillRow = memo(SkillRowImpl);
