// Disabled files in the sidebar: each entry of the disabled list becomes a
// row of its tool's group (drawn dimmed, offering "Enable"), so a tool whose
// files are all disabled keeps its group and its menu.
import type { DisabledSkillInfo, Skill, ToolType } from '../types';

// Record of a row that stands for a disabled file; its path is the file's
// original path, which is how the backend enables it.
export function disabledRowSkills(infos: readonly DisabledSkillInfo[], scanned: readonly Skill[]): Skill[] {
  // Most homes have nothing disabled: no set of every scanned path then.
  if (infos.length === 0) return [];
  const present = new Set(scanned.map((s) => s.path));
  return infos
    .filter((d) => !present.has(d.originalPath))
    .map((d) => ({
      id: `disabled:${d.originalPath}`,
      name: d.name || d.originalPath.slice(d.originalPath.lastIndexOf('/') + 1),
      path: d.originalPath,
      realPath: d.originalPath,
      tool: d.tool as ToolType,
      tools: [d.tool as ToolType],
      category: d.category ?? '',
      content: '',
      frontmatter: {},
      modified: d.disabledAt,
      size: d.size,
      directory: '',
      auxiliaryFiles: null,
    }));
}

// The files "Disable all for tool" would move: the tool's scanned files not
// yet disabled, as the backend counts them.
export function disableTargetsForTool(skills: readonly Skill[], disabled: ReadonlySet<string>, tool: string): string[] {
  return skills.filter((s) => s.tool === tool && !disabled.has(s.path)).map((s) => s.path);
}
