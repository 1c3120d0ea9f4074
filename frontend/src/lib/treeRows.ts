// The tools' part of the sidebar tree as one flat list of rows in screen
// order (tool header, kind header, file rows), each with its fixed height,
// its offset from the top of the list and its place among its siblings, so
// the list can draw only the rows in view and still tell assistive
// technology where a row sits when its neighbours are not drawn.
import type { CategoryInfo, ToolGroup } from './sidebarModel';
import type { Skill, ToolMeta } from '../types';

// Heights in pixels; the rows are drawn at exactly these.
export const ROW_HEIGHT = { tool: 28, category: 22, skill: 24 } as const;

interface RowBase {
  key: string;
  toolId: string;
  level: 1 | 2 | 3;
  setSize: number;
  posInSet: number;
  start: number;
  height: number;
}

export interface ToolRow extends RowBase {
  kind: 'tool';
  tool: ToolMeta;
  count: number;
  expanded: boolean;
}

export interface CategoryRow extends RowBase {
  kind: 'category';
  catKey: string;
  category: CategoryInfo;
  count: number;
  expanded: boolean;
}

export interface SkillRowEntry extends RowBase {
  kind: 'skill';
  catKey: string;
  skill: Skill;
}

export type TreeRow = ToolRow | CategoryRow | SkillRowEntry;

export function treeRows(
  groups: readonly ToolGroup[],
  collapsedTools: Record<string, boolean>,
  collapsedCats: Record<string, boolean>,
): TreeRow[] {
  const out: TreeRow[] = [];
  let start = 0;
  const push = (r: TreeRow): void => {
    out.push(r);
    start += r.height;
  };
  groups.forEach((g, gi) => {
    const toolId = g.tool.id;
    const toolOpen = !collapsedTools[toolId];
    push({
      kind: 'tool',
      key: `t:${toolId}`,
      toolId,
      tool: g.tool,
      count: g.count,
      expanded: toolOpen,
      level: 1,
      setSize: groups.length,
      posInSet: gi + 1,
      start,
      height: ROW_HEIGHT.tool,
    });
    if (!toolOpen) return;
    g.categories.forEach((c, ci) => {
      const catKey = `${toolId}:${c.category.id}`;
      const catOpen = !collapsedCats[catKey];
      push({
        kind: 'category',
        key: `c:${catKey}`,
        toolId,
        catKey,
        category: c.category,
        count: c.skills.length,
        expanded: catOpen,
        level: 2,
        setSize: g.categories.length,
        posInSet: ci + 1,
        start,
        height: ROW_HEIGHT.category,
      });
      if (!catOpen) return;
      c.skills.forEach((s, si) => {
        push({
          kind: 'skill',
          key: `s:${s.path}`,
          toolId,
          catKey,
          skill: s,
          level: 3,
          setSize: c.skills.length,
          posInSet: si + 1,
          start,
          height: ROW_HEIGHT.skill,
        });
      });
    });
  });
  return out;
}

// Sum of the rows' heights.
export function treeHeight(rows: readonly TreeRow[]): number {
  const last = rows[rows.length - 1];
  return last ? last.start + last.height : 0;
}
