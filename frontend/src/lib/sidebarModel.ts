// Pure rules of the sidebar: which skills are visible (collection filter,
// then the live text filter), how they group by tool and kind, and which
// marks a row carries. Kept free of React so they can be tested directly.
import { toTildePath } from './format';
import type { Category, Collection, Skill, SyncConflict, SyncManifest, ToolMeta } from '../types';

export interface CategoryInfo {
  id: Category;
  label: string;
  icon: string;
}

export const CATEGORIES: readonly CategoryInfo[] = [
  { id: 'agent', label: 'Agents', icon: '\u{1F916}' },
  { id: 'skill', label: 'Skills', icon: '\u26A1' },
  { id: 'command', label: 'Commands', icon: '\u{1F4AC}' },
  { id: 'rule', label: 'Rules', icon: '\u{1F4CB}' },
  { id: 'config', label: 'Config', icon: '\u2699\uFE0F' },
];

export function categoryOf(skill: Pick<Skill, 'category'>): Category {
  return (skill.category || 'config') as Category;
}

export function findCollection(collections: readonly Collection[], id: string | null): Collection | undefined {
  return id === null ? undefined : collections.find((c) => c.id === id);
}

export function visibleSkills(
  skills: readonly Skill[],
  collections: readonly Collection[],
  activeCollection: string | null,
  searchText: string,
): Skill[] {
  let out: Skill[] = [...skills];
  const col = findCollection(collections, activeCollection);
  if (col) {
    const members = new Set(col.skillPaths ?? []);
    out = out.filter((s) => members.has(s.path));
  }
  if (searchText.trim() !== '') {
    const q = searchText.toLowerCase();
    out = out.filter((s) => s.name.toLowerCase().includes(q) || s.content.toLowerCase().includes(q));
  }
  return out;
}

export interface CategoryGroup {
  category: CategoryInfo;
  skills: Skill[];
}

export interface ToolGroup {
  tool: ToolMeta;
  count: number;
  categories: CategoryGroup[];
}

export function groupSkills(visible: readonly Skill[], tools: readonly ToolMeta[]): ToolGroup[] {
  const byTool = new Map<string, Skill[]>();
  for (const s of visible) {
    const list = byTool.get(s.tool);
    if (list) list.push(s);
    else byTool.set(s.tool, [s]);
  }
  const groups: ToolGroup[] = [];
  for (const tool of tools) {
    const list = byTool.get(tool.id);
    if (!list || list.length === 0) continue;
    const categories: CategoryGroup[] = [];
    for (const cat of CATEGORIES) {
      const inCat = besideOriginals(list.filter((s) => categoryOf(s) === cat.id));
      if (inCat.length > 0) categories.push({ category: cat, skills: inCat });
    }
    groups.push({ tool, count: list.length, categories });
  }
  // Array.prototype.sort is stable: equal counts keep the tools' order.
  return groups.sort((a, b) => b.count - a.count);
}

// Conflict copies move to just after the file they copy (when that file is
// in the same list); everything else keeps its order.
export function besideOriginals(list: readonly Skill[]): Skill[] {
  const copies = new Map<string, Skill[]>();
  const paths = new Set(list.map((s) => s.path));
  for (const s of list) {
    if (s.conflictOf && paths.has(s.conflictOf)) {
      const l = copies.get(s.conflictOf);
      if (l) l.push(s);
      else copies.set(s.conflictOf, [s]);
    }
  }
  if (copies.size === 0) return [...list];
  const out: Skill[] = [];
  const emit = (s: Skill): void => {
    out.push(s);
    for (const c of copies.get(s.path) ?? []) emit(c);
  };
  for (const s of list) if (!(s.conflictOf && paths.has(s.conflictOf))) emit(s);
  return out;
}

// The paths of the rows on screen, top to bottom: groups in order, skipping
// collapsed tools and kinds.
export function displayOrder(
  groups: readonly ToolGroup[],
  collapsedTools: Record<string, boolean>,
  collapsedCats: Record<string, boolean>,
): string[] {
  const out: string[] = [];
  for (const g of groups) {
    if (collapsedTools[g.tool.id]) continue;
    for (const c of g.categories) {
      if (collapsedCats[`${g.tool.id}:${c.category.id}`]) continue;
      for (const s of c.skills) out.push(s.path);
    }
  }
  return out;
}

export function manifestCovers(manifest: SyncManifest | null, path: string): boolean {
  if (!manifest) return false;
  if (manifest.mode === 'all') return true;
  return (manifest.syncedPaths ?? []).includes(toTildePath(path));
}

export function hasConflict(conflicts: readonly SyncConflict[], path: string): boolean {
  const tilde = toTildePath(path);
  return conflicts.some((c) => c.path === tilde);
}

export type SyncMark = 'syncing' | 'conflict' | 'synced' | null;

export function syncMarkFor(
  path: string,
  syncingPaths: ReadonlySet<string>,
  conflicts: readonly SyncConflict[],
  manifest: SyncManifest | null,
): SyncMark {
  if (syncingPaths.has(path)) return 'syncing';
  if (hasConflict(conflicts, path)) return 'conflict';
  if (manifest && manifestCovers(manifest, path)) return 'synced';
  return null;
}

// Global skills of a project: every skill outside the project directory.
export function projectGlobalSkills(allSkills: readonly Skill[], projectPath: string): Skill[] {
  const prefix = projectPath.endsWith('/') ? projectPath : projectPath + '/';
  return allSkills.filter((s) => !s.path.startsWith(prefix));
}

export function clampWidth(w: number): number {
  return Math.min(500, Math.max(180, w));
}
