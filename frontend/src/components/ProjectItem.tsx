// One pinned project: expands into its local skills and the global skills
// that can be switched off for it (right-click toggles the override);
// double-click renames; the remove button asks first.
import { useRef, useState } from 'react';
import { Glyph } from './Glyph';
import { projectGlobalSkills } from '../lib/sidebarModel';
import type { Project, Skill } from '../types';

export interface ProjectItemProps {
  project: Project;
  allSkills: Skill[];
  localSkills: Skill[];
  overrides: ReadonlySet<string>;
  onExpand: () => void;
  onRemove: () => void;
  onRename: (name: string) => void;
  onToggleOverride: (skillPath: string, disabled: boolean) => void;
  onSelect: (skill: Skill) => void;
}


const heading = {
  fontSize: 10,
  textTransform: 'uppercase',
  color: 'var(--text-3)',
  padding: '4px 0 2px',
  letterSpacing: '0.04em',
} as const;

export function ProjectItem(p: ProjectItemProps) {
  const [expanded, setExpanded] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(p.project.name);
  const committing = useRef(false);

  const globals = projectGlobalSkills(p.allSkills, p.project.path);
  const disabledCount = globals.filter((s) => p.overrides.has(s.path)).length;

  const toggle = () => {
    const next = !expanded;
    setExpanded(next);
    if (next) p.onExpand();
  };

  const startRename = () => {
    committing.current = false;
    setName(p.project.name);
    setRenaming(true);
  };

  const commit = () => {
    if (committing.current) return;
    committing.current = true;
    const trimmed = name.trim();
    if (trimmed !== '' && trimmed !== p.project.name) p.onRename(trimmed);
    setRenaming(false);
  };

  const row = (s: Skill, kind: 'local' | 'global') => {
    const off = kind === 'global' && p.overrides.has(s.path);
    return (
      <div
        key={s.path}
        data-testid={kind === 'local' ? 'project-local-skill' : 'project-global-skill'}
        data-path={s.path}
        data-overridden={off || undefined}
        role="treeitem"
        aria-level={3}
        tabIndex={-1}
        title={
          kind === 'global'
            ? off
              ? 'Right-click to enable for this project'
              : 'Right-click to disable for this project'
            : s.path
        }
        onClick={() => p.onSelect(s)}
        onContextMenu={
          kind === 'global'
            ? (e) => {
                e.preventDefault();
                p.onToggleOverride(s.path, !off);
              }
            : undefined
        }
        style={{
          fontSize: 11,
          padding: '1px 0',
          cursor: 'pointer',
          color: 'var(--text-2)',
          opacity: off ? 0.45 : 1,
          whiteSpace: 'nowrap',
          overflow: 'hidden',
          textOverflow: 'ellipsis',
        }}
      >
        <Glyph name="page" size={11} style={{ marginRight: 4 }} />
        {s.name}
      </div>
    );
  };

  return (
    <div data-testid="project-item" data-path={p.project.path}>
      {renaming ? (
        <div style={{ padding: '2px 12px 2px 28px' }}>
          <input
            data-testid="project-rename-input"
            autoFocus
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') commit();
              else if (e.key === 'Escape') {
                committing.current = true;
                setName(p.project.name);
                setRenaming(false);
              }
            }}
            onBlur={commit}
            style={{
              width: '100%',
              background: 'var(--bg-3)',
              border: '1px solid var(--border-2)',
              borderRadius: 4,
              color: 'var(--text)',
              fontSize: 12,
              padding: '2px 6px',
              fontFamily: 'inherit',
              outline: 'none',
            }}
          />
        </div>
      ) : (
        <div
          data-testid="project-row"
          role="treeitem"
          aria-level={2}
          aria-expanded={expanded}
          tabIndex={-1}
          title={p.project.path}
          onClick={toggle}
          onKeyDown={(e) => {
            // The tree's own keys move and open; these two act on the project.
            if (e.key === 'F2') startRename();
            else if (e.key === 'Delete') {
              if (window.confirm(`Remove project "${p.project.name}"?`)) p.onRemove();
            } else return;
            e.preventDefault();
            e.stopPropagation();
          }}
          onDoubleClick={startRename}
          style={{
            display: 'flex',
            alignItems: 'center',
            gap: 6,
            fontSize: 12,
            padding: '3px 12px 3px 28px',
            cursor: 'pointer',
            color: 'var(--text-2)',
          }}
        >
          <Glyph name={expanded ? 'chevron-down' : 'chevron-right'} size={10} style={{ color: 'var(--text-3)' }} />
          <span style={{ flex: 1, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
            {p.project.name}
          </span>
          <button
            data-testid="project-remove"
            tabIndex={-1}
            title="Remove project"
            onClick={(e) => {
              e.stopPropagation();
              if (window.confirm(`Remove project "${p.project.name}"?`)) p.onRemove();
            }}
            onDoubleClick={(e) => e.stopPropagation()}
            style={{ background: 'none', border: 'none', color: 'var(--text-3)', cursor: 'pointer', fontSize: 13 }}
          >
            {'\u00D7'}
          </button>
        </div>
      )}
      {expanded && (
        <div data-testid="project-content" role="group" style={{ paddingLeft: 34, paddingRight: 12 }}>
          <div style={heading}>Local ({p.localSkills.length})</div>
          {p.localSkills.length === 0 ? (
            <div style={{ fontSize: 11, color: 'var(--text-3)' }}>No local skills found</div>
          ) : (
            p.localSkills.map((s) => row(s, 'local'))
          )}
          <div style={heading}>Global ({disabledCount} disabled)</div>
          {globals.map((s) => row(s, 'global'))}
        </div>
      )}
    </div>
  );
}
