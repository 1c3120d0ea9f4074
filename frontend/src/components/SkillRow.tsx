// One skill in the sidebar tree: click selects (Ctrl/Meta toggles it in the
// multi-selection, Shift adds a range), right-click opens the skill menu.
// Marks show team management, sync state, folder skills, warnings, the
// tools sharing the file and the collection-remove button.
import { memo } from 'react';
import { baseName, toolMeta } from '../lib/format';
import { ROW_HEIGHT } from '../lib/treeRows';
import { Glyph } from './Glyph';
import type { SyncMark } from '../lib/sidebarModel';
import type { Skill, ToolMeta, ValidationWarning } from '../types';
import '../styles/sidebar.css';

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

// The row's look follows its data attributes (see sidebar.css).
function SkillRowImpl(p: SkillRowProps) {
  const { skill } = p;
  const warnings = p.warnings ?? [];
  return (
    <div
      className="skill-row"
      data-testid="skill-row"
      data-path={skill.path}
      data-active={p.active || undefined}
      data-selected={p.selected || undefined}
      data-disabled={p.disabled || undefined}
      data-flashing={p.flashing || undefined}
      data-conflict-copy={skill.conflictOf ? '' : undefined}
      role="treeitem"
      aria-level={3}
      aria-setsize={p.setSize}
      aria-posinset={p.posInSet}
      aria-selected={p.selected || p.active}
      tabIndex={-1}
      title={p.disabledEntry ? `${skill.path} (disabled)` : skill.path}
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
      style={{ height: ROW_HEIGHT.skill }}
    >
      {p.teamManaged && (
        <span data-testid="mark-lock" title="Managed by team" className="skill-row-mark">
          <Glyph name="lock" size={10} />
        </span>
      )}
      {p.syncMark === 'syncing' && (
        <span data-testid="mark-syncing" title="Syncing..." className="skill-row-mark spin">
          <Glyph name="sync" size={10} />
        </span>
      )}
      {p.syncMark === 'conflict' && (
        <span data-testid="mark-conflict" title="Sync conflict" className="skill-row-mark warn">
          <Glyph name="warning" size={10} />
        </span>
      )}
      {p.syncMark === 'synced' && (
        <span data-testid="mark-synced" title="Synced" className="skill-row-mark">
          <Glyph name="cloud" size={10} />
        </span>
      )}
      {skill.directory !== '' && (
        <span data-testid="mark-folder" title="Folder skill" className="skill-row-mark">
          <Glyph name="folder" size={10} />
        </span>
      )}
      {skill.conflictOf && (
        <span data-testid="mark-conflict-copy" title={`Conflict copy of ${baseName(skill.conflictOf)}`} className="skill-row-mark warn">
          <Glyph name="copy" size={10} />
        </span>
      )}
      <span className="skill-row-name">{skill.name || baseName(skill.path)}</span>
      {skill.conflictOf && (
        <span className="skill-row-note">conflict copy</span>
      )}
      {warnings.length > 0 && (
        <span
          data-testid="mark-warning"
          title={warnings.map((w) => w.message).join('\n')}
          className="skill-row-dot warn"
        />
      )}
      {skill.tools && skill.tools.length > 1 && (
        <span data-testid="mark-tools" className="skill-row-tools">
          {skill.tools.map((t, i) => {
            const meta = toolMeta(t, p.tools);
            return (
              <span
                key={`${t}-${i}`}
                title={meta.label}
                className="skill-row-dot"
                style={{ background: meta.color }}
              />
            );
          })}
        </span>
      )}
      <span className="skill-row-fill" />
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
