// Status bar under the editor: tool, language label, counts, size, the
// shortened current path and the skill's date.
import { formatDate, formatSize, toolMeta } from '../lib/format';
import type { TextCounts } from '../lib/editorText';
import { shortenPath } from '../lib/editorText';
import { languageLabel } from '../lib/language';
import type { Skill, ToolMeta } from '../types';

export interface EditorStatusBarProps {
  skill: Skill;
  tools: ToolMeta[];
  currentPath: string;
  counts: TextCounts;
  size: number;
}

export function EditorStatusBar({ skill, tools, currentPath, counts, size }: EditorStatusBarProps) {
  const meta = toolMeta(skill.tool, tools);
  return (
    <div
      data-testid="status-bar"
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 12,
        padding: '4px 16px',
        background: 'var(--bg-2)',
        borderTop: '1px solid var(--border)',
        fontFamily: 'var(--font-mono)',
        fontSize: 11,
        color: 'var(--text-3)',
        flexShrink: 0,
        whiteSpace: 'nowrap',
        minWidth: 0,
      }}
    >
      <span style={{ display: 'inline-flex', alignItems: 'center', gap: 5 }}>
        <span style={{ width: 6, height: 6, borderRadius: '50%', background: meta.color, display: 'inline-block' }} />
        {meta.label}
      </span>
      <span data-testid="status-language" style={{ background: 'var(--bg-3)', borderRadius: 3, padding: '0 5px' }}>
        {languageLabel(currentPath)}
      </span>
      <span data-testid="status-lines">{counts.lines} lines</span>
      <span data-testid="status-chars">{counts.chars} chars</span>
      <span data-testid="status-words">{counts.words} words</span>
      <span data-testid="status-size">{formatSize(size)}</span>
      <span style={{ flex: 1 }} />
      <span
        data-testid="status-path"
        title={currentPath}
        style={{ maxWidth: 300, overflow: 'hidden', textOverflow: 'ellipsis' }}
      >
        {shortenPath(currentPath)}
      </span>
      <span data-testid="status-date">{formatDate(skill.modified)}</span>
    </div>
  );
}
