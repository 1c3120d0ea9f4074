// The file open in the editor. Leaving it goes through the unsaved guard
// (see unsavedGuard): the editor's unsaved text is saved first.
import { useMemo, useState } from 'react';
import { baseName } from '../lib/format';
import { afterUnsavedSaved, unsavedSaved } from '../lib/unsavedGuard';
import type { Skill } from '../types';
import { useLatest, useStable } from './shared';

export interface ActiveFileActions {
  // Without the guard: for callers already past it.
  open(path: string): void;
  openAfterSave(path: string): void;
  // Closes the editor when it shows `path`.
  closeIf(path: string): void;
  closeIfAny(paths: readonly string[]): void;
  // Follows the open file to its new path.
  follow(from: string, to: string): void;
  // False when `path` is open and its unsaved text could not be saved.
  savedIfOpen(path: string): Promise<boolean>;
  activeNow(): string | null;
}

export interface ActiveFileSlice extends ActiveFileActions {
  activePath: string | null;
  // The open file's record, from the scan or a pinned project's own files.
  selectedSkill: Skill | undefined;
}

export function useActiveFile(skills: Skill[], projectSkillsByPath: Record<string, Skill[]>): ActiveFileSlice {
  const [activePath, setActivePath] = useState<string | null>(null);
  const latest = useLatest(activePath);

  // A pinned project's local skills open like the scanned ones.
  const selectedSkill = useMemo(() => {
    if (activePath === null) return undefined;
    let hit = skills.find((s) => s.path === activePath);
    for (const list of Object.values(projectSkillsByPath)) {
      if (hit) break;
      hit = list.find((s) => s.path === activePath);
    }
    // Dot-files without frontmatter (".windsurfrules") have no name of their
    // own: the editor's title falls back to the file name.
    return hit && !hit.name ? { ...hit, name: baseName(hit.path) } : hit;
  }, [skills, activePath, projectSkillsByPath]);

  const actions = useStable<ActiveFileActions>(() => ({
    open: (path) => setActivePath(path),
    openAfterSave: (path) => afterUnsavedSaved(() => setActivePath(path)),
    closeIf(path) {
      if (latest.current === path) setActivePath(null);
    },
    closeIfAny(paths) {
      if (paths.some((p) => p === latest.current)) setActivePath(null);
    },
    follow(from, to) {
      if (latest.current === from) setActivePath(to);
    },
    savedIfOpen: async (path) => latest.current !== path || (await unsavedSaved()),
    activeNow: () => latest.current,
  }));
  return { activePath, selectedSkill, ...actions };
}
