// Which validation warnings the page shows. The backend reports missing
// frontmatter fields for every file; only the Markdown agents, commands and
// skills are meant to carry "name" and "description". Configuration files,
// context files such as CLAUDE.md, agents written as JSON or TOML, and rules
// never do (a Cursor .mdc block holds globs, a steering block its inclusion),
// so those warnings are dropped for them. The command line applies the same
// rule (CarriesFrontmatter in the back end); both read one table of cases.
import type { Skill, ValidationWarning } from '../types';

const FIELD_WARNINGS = new Set(['missing-name', 'missing-description']);
const NAMED_CATEGORIES = new Set(['agent', 'command', 'skill']);

export function carriesFrontmatter(skill: Pick<Skill, 'path' | 'category'>): boolean {
  return NAMED_CATEGORIES.has(skill.category) && skill.path.toLowerCase().endsWith('.md');
}

export function shownWarnings(
  skill: Pick<Skill, 'path' | 'category'>,
  warnings: readonly ValidationWarning[] | null | undefined,
): ValidationWarning[] {
  const list = warnings ?? [];
  if (carriesFrontmatter(skill)) return [...list];
  return list.filter((w) => !FIELD_WARNINGS.has(w.type));
}
