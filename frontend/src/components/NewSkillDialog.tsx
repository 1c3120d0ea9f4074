// Modal for creating a new skill. This version only frames the dialog; the
// full form replaces it.
import type { Skill, SkillTemplate, ToolMeta } from '../types';

export interface NewSkillDialogProps {
  tools: ToolMeta[];
  templates: SkillTemplate[];
  onClose: () => void;
  onCreated: (skill: Skill) => void;
}

export function NewSkillDialog({ tools, templates, onClose }: NewSkillDialogProps) {
  return (
    <div
      data-testid="new-skill-dialog"
      role="dialog"
      aria-label="New skill"
      style={{
        position: 'fixed',
        inset: 0,
        background: 'rgba(0, 0, 0, 0.6)',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        zIndex: 1000,
      }}
    >
      <div
        style={{
          background: 'var(--bg-2)',
          border: '1px solid var(--border)',
          borderRadius: 'var(--radius)',
          padding: 20,
          width: 420,
        }}
      >
        <div style={{ fontSize: 15, fontWeight: 600, marginBottom: 8 }}>New Skill</div>
        <div style={{ fontSize: 12, color: 'var(--text-2)', marginBottom: 12 }}>
          {tools.length} tools, {templates.length} templates
        </div>
        <button data-testid="new-skill-cancel" onClick={onClose} style={{ cursor: 'pointer' }}>
          Cancel
        </button>
      </div>
    </div>
  );
}
