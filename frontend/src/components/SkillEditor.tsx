// Main-pane view of the selected skill. This version shows the file's
// header and text read-only; the full editor replaces it.
import { toolMeta } from '../lib/format';
import type { Skill, ToolMeta, ValidationWarning } from '../types';
import { Panel } from './Panel';

export interface SkillEditorProps {
  skill: Skill;
  tools: ToolMeta[];
  theme: 'dark' | 'light';
  isTeamManaged: boolean;
  validationWarnings?: ValidationWarning[];
  isDisabled: boolean;
  onToggleDisabled: () => void;
  onSaved: (skill: Skill) => void;
}

export function SkillEditor({ skill, tools, isTeamManaged, validationWarnings, isDisabled, onToggleDisabled }: SkillEditorProps) {
  const meta = toolMeta(skill.tool, tools);
  return (
    <Panel
      testId="skill-editor"
      title={
        <span>
          <span style={{ color: meta.color }}>{meta.icon}</span> {skill.name}
          {isTeamManaged && <span title="Managed by team"> {'\u{1F512}'}</span>}
        </span>
      }
      actions={
        <button data-testid="toggle-disabled" onClick={onToggleDisabled} style={{ fontSize: 12, cursor: 'pointer' }}>
          {isDisabled ? 'Enable' : 'Disable'}
        </button>
      }
    >
      <div style={{ fontFamily: 'var(--font-mono)', fontSize: 11, color: 'var(--text-3)', marginBottom: 8 }}>{skill.path}</div>
      {validationWarnings?.map((w) => (
        <div key={w.type} style={{ color: 'var(--yellow)', fontSize: 12 }}>
          {w.message}
        </div>
      ))}
      <pre
        data-testid="skill-content"
        style={{ fontFamily: 'var(--font-mono)', fontSize: 12, whiteSpace: 'pre-wrap', wordBreak: 'break-word', userSelect: 'text' }}
      >
        {skill.content}
      </pre>
    </Panel>
  );
}
