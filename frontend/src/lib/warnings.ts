// Which validation warnings the page shows. The backend reports missing
// frontmatter fields for every file; configuration files (JSON, TOML, YAML)
// and context files such as CLAUDE.md never carry frontmatter, so those
// warnings show only for files that are meant to.
import { baseName } from './format';
import { categoryOf } from './sidebarModel';
import type { Skill, ValidationWarning } from '../types';

const FIELD_WARNINGS = new Set(['missing-name', 'missing-description']);

const CONTEXT_FILES = new Set([
  'claude.md',
  'claude.local.md',
  'gemini.md',
  'agents.md',
  'copilot-instructions.md',
  'conventions.md',
  'aider.conventions.md',
]);

export function carriesFrontmatter(skill: Pick<Skill, 'path' | 'category' | 'content'>): boolean {
  const base = baseName(skill.path).toLowerCase();
  if (!base.endsWith('.md') && !base.endsWith('.mdc')) return false;
  if (CONTEXT_FILES.has(base)) return false;
  const cat = categoryOf(skill);
  if (cat === 'agent' || cat === 'skill' || cat === 'command') return true;
  // Rules take frontmatter only by choice: warn once the file has a block.
  return cat === 'rule' && skill.content.startsWith('---');
}

export function shownWarnings(
  skill: Pick<Skill, 'path' | 'category' | 'content'>,
  warnings: readonly ValidationWarning[] | null | undefined,
): ValidationWarning[] {
  const list = warnings ?? [];
  if (carriesFrontmatter(skill)) return [...list];
  return list.filter((w) => !FIELD_WARNINGS.has(w.type));
}
