// Header row of the skill editor: tool badges, title (or the way back from
// an auxiliary file), unsaved and saved marks, warnings, the Edit/Preview
// switch, Reveal, the disable toggle and Save.
import type { CSSProperties } from 'react';
import { counted } from '../lib/format';
import { ToolBadge } from './ToolBadge';
import type { Skill, ToolMeta, ValidationWarning } from '../types';
import type { EditorMode } from './editorMode';

export interface EditorHeaderProps {
  skill: Skill;
  tools: ToolMeta[];
  // Set while an auxiliary file is current.
  auxRelPath: string | null;
  onOpenOwnFile: () => void;
  dirty: boolean;
  saving: boolean;
  savedShown: boolean;
  autoSavedShown: boolean;
  validationWarnings?: ValidationWarning[];
  // Null for files without a Preview.
  mode: EditorMode | null;
  onSetMode: (mode: EditorMode) => void;
  onReveal: () => void;
  isDisabled: boolean;
  onToggleDisabled: () => void;
  showSave: boolean;
  onSave: () => void;
}

const dot = (color: string): CSSProperties => ({
  width: 6,
  height: 6,
  borderRadius: '50%',
  background: color,
  display: 'inline-block',
  flexShrink: 0,
});

const borderedButton: CSSProperties = {
  background: 'none',
  border: '1px solid var(--border-2)',
  borderRadius: 4,
  color: 'var(--text-2)',
  fontSize: 12,
  padding: '3px 10px',
  cursor: 'pointer',
};

export function EditorHeader(p: EditorHeaderProps) {
  const { skill, tools } = p;
  const toolIds = skill.tools && skill.tools.length > 1 ? skill.tools : [skill.tool];
  const warnings = p.validationWarnings ?? [];
  const canSave = p.dirty && !p.saving;
  return (
    <div
      data-testid="editor-header"
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 8,
        padding: '8px 16px',
        background: 'var(--bg-2)',
        borderBottom: '1px solid var(--border)',
        flexShrink: 0,
        minWidth: 0,
      }}
    >
      {toolIds.map((id) => (
        <ToolBadge
          key={id}
          id={id}
          tools={tools}
          testId="editor-tool-badge"
          style={{ whiteSpace: 'nowrap', flexShrink: 0 }}
        />
      ))}
      <span
        data-testid="editor-title"
        style={{ fontSize: 13, fontWeight: 500, minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}
      >
        {p.auxRelPath === null ? (
          skill.name
        ) : (
          <>
            <button
              data-testid="editor-title-link"
              onClick={p.onOpenOwnFile}
              style={{ background: 'none', border: 'none', color: 'var(--accent)', cursor: 'pointer', font: 'inherit', padding: 0 }}
            >
              {skill.name}
            </button>
            <span style={{ color: 'var(--text-3)' }}> {'\u203A'} </span>
            {p.auxRelPath}
          </>
        )}
      </span>
      {p.dirty && <span data-testid="unsaved-dot" title="Unsaved changes" style={dot('var(--yellow)')} />}
      {p.savedShown && (
        <span data-testid="saved-label" style={{ fontSize: 11, color: 'var(--green)' }}>
          Saved
        </span>
      )}
      {p.autoSavedShown && !p.savedShown && (
        <span data-testid="autosaved-label" style={{ fontSize: 11, color: 'var(--green)' }}>
          Auto-saved
        </span>
      )}
      {warnings.length > 0 && (
        <span
          data-testid="editor-warnings"
          title={warnings.map((w) => w.message).join('\n')}
          style={{ display: 'inline-flex', alignItems: 'center', gap: 4, fontSize: 11, color: 'var(--yellow)', whiteSpace: 'nowrap' }}
        >
          <span style={dot('var(--yellow)')} />
          {counted(warnings.length, 'warning')}
        </span>
      )}
      <span style={{ flex: 1 }} />
      {p.mode !== null && (
        <span data-testid="mode-switch" style={{ display: 'inline-flex', border: '1px solid var(--border-2)', borderRadius: 4, overflow: 'hidden', flexShrink: 0 }}>
          {(['edit', 'preview'] as const).map((m) => (
            <button
              key={m}
              data-testid={`mode-${m}`}
              data-active={p.mode === m}
              onClick={() => p.onSetMode(m)}
              style={{
                border: 'none',
                fontSize: 12,
                padding: '3px 10px',
                cursor: 'pointer',
                background: p.mode === m ? 'var(--accent)' : 'none',
                color: p.mode === m ? '#fff' : 'var(--text-2)',
              }}
            >
              {m === 'edit' ? 'Edit' : 'Preview'}
            </button>
          ))}
        </span>
      )}
      <button data-testid="reveal-button" onClick={p.onReveal} style={{ ...borderedButton, flexShrink: 0 }}>
        Reveal
      </button>
      <button
        data-testid="toggle-disabled"
        onClick={p.onToggleDisabled}
        title={p.isDisabled ? 'This skill is disabled \u2014 click to enable' : 'Disable this skill for its tool'}
        style={
          p.isDisabled
            ? { ...borderedButton, background: 'var(--yellow)', borderColor: 'var(--yellow)', color: '#1a1a26', fontWeight: 600, flexShrink: 0 }
            : { ...borderedButton, flexShrink: 0 }
        }
      >
        {p.isDisabled ? 'Disabled' : 'Disable'}
      </button>
      {p.showSave && (
        <button
          data-testid="save-button"
          disabled={!canSave}
          onClick={p.onSave}
          style={{
            border: 'none',
            borderRadius: 4,
            fontSize: 12,
            padding: '4px 12px',
            flexShrink: 0,
            cursor: canSave ? 'pointer' : 'default',
            background: p.dirty ? 'var(--accent)' : 'var(--bg-3)',
            color: p.dirty ? '#fff' : 'var(--text-2)',
            opacity: p.dirty ? 1 : 0.5,
          }}
        >
          {p.saving ? 'Saving...' : 'Save'}
        </button>
      )}
    </div>
  );
}
