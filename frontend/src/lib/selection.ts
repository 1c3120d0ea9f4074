// Multi-selection rules: Ctrl/Meta-click toggles one path; Shift-click adds
// the range between the anchor and the clicked path in load order.
import type { Skill } from '../types';

export function toggleSelection(selected: ReadonlySet<string>, path: string): Set<string> {
  const next = new Set(selected);
  if (next.has(path)) next.delete(path);
  else next.add(path);
  return next;
}

export interface RangeResult {
  selected: Set<string>;
  anchor: string | null;
}

export function rangeSelection(
  skills: readonly Pick<Skill, 'path'>[],
  anchor: string | null,
  path: string,
  selected: ReadonlySet<string>,
): RangeResult {
  const at = anchor === null ? -1 : skills.findIndex((s) => s.path === anchor);
  const to = skills.findIndex((s) => s.path === path);
  if (at < 0 || to < 0) return { selected: new Set([path]), anchor: path };
  const next = new Set(selected);
  const [lo, hi] = at < to ? [at, to] : [to, at];
  for (let i = lo; i <= hi; i++) next.add(skills[i].path);
  return { selected: next, anchor };
}
