// Files moved out of their tool's reach, and taking them back. Each
// disabling can be undone from its toast. The backend's "skills-changed"
// reloads too; reloading here as well keeps the page right where events are
// late or missing.
import { useState } from 'react';
import { api } from '../bridge';
import { disableTargetsForTool } from '../lib/disabledRows';
import { baseName, counted } from '../lib/format';
import type { LoadOrder } from '../lib/loadOrder';
import type { DisabledSkillInfo, Skill } from '../types';
import type { ActiveFileActions } from './useActiveFile';
import type { LibraryActions } from './useSkillLibrary';
import type { ToastActions } from './useToasts';
import { ignore, useLatest, useStable } from './shared';
import { keepIfSame } from '../lib/sameData';

export interface DisabledDeps {
  order: LoadOrder;
  library: Pick<LibraryActions, 'now' | 'loadAllAndValidate'>;
  activeFile: Pick<ActiveFileActions, 'activeNow'>;
  toasts: Pick<ToastActions, 'showUndo'>;
}

export interface DisabledActions {
  reloadDisabled(): Promise<void>;
  afterDisableChange(): Promise<void>;
  enablePaths(paths: readonly string[]): Promise<void>;
  // Disables one by one and stops at the first failure; answers the paths
  // that were disabled.
  disableEach(skills: readonly Skill[]): Promise<string[]>;
  onDisableSkill(path: string, tool: string): Promise<void>;
  onEnableSkill(path: string): Promise<void>;
  onDisableAllForTool(tool: string): Promise<void>;
  onEnableAllForTool(tool: string): Promise<void>;
  // The editor's toggle, for the open file.
  onToggleDisabled(): Promise<void>;
  disabledNow(): Set<string>;
}

export interface DisabledSlice extends DisabledActions {
  disabledPaths: Set<string>;
  disabledSkills: DisabledSkillInfo[];
}

export function useDisabledFiles(deps: DisabledDeps): DisabledSlice {
  const [disabledPaths, setDisabledPaths] = useState<Set<string>>(() => new Set());
  const [disabledSkills, setDisabledSkills] = useState<DisabledSkillInfo[]>([]);
  const latest = useLatest(disabledPaths);

  const actions = useStable<DisabledActions>(() => {
    const { order, library, activeFile, toasts } = deps;

    async function reloadDisabled(): Promise<void> {
      const ticket = order.begin('disabled');
      let list: DisabledSkillInfo[] = [];
      try {
        list = (await api.ListDisabledSkills()) ?? [];
      } catch {
        // a failure empties the set
      }
      if (order.accept('disabled', ticket)) {
        setDisabledPaths((cur) =>
          cur.size === list.length && list.every((d) => cur.has(d.originalPath))
            ? cur
            : new Set(list.map((d) => d.originalPath)),
        );
        setDisabledSkills(keepIfSame(list));
      }
    }

    async function afterDisableChange(): Promise<void> {
      await Promise.all([reloadDisabled(), library.loadAllAndValidate()]);
    }

    async function enablePaths(paths: readonly string[]): Promise<void> {
      for (const p of paths) await api.EnableSkill(p).catch(ignore);
      await afterDisableChange();
    }

    function nameOf(path: string): string {
      return library.now().skills.find((s) => s.path === path)?.name || baseName(path);
    }

    return {
      reloadDisabled,
      afterDisableChange,
      enablePaths,
      async disableEach(skills) {
        const done: string[] = [];
        for (const s of skills) {
          try {
            await api.DisableSkill(s.path, s.tool);
            done.push(s.path);
          } catch {
            break;
          }
        }
        return done;
      },
      async onDisableSkill(path, tool) {
        const name = nameOf(path); // before the reload drops the record
        try {
          await api.DisableSkill(path, tool);
        } catch {
          return;
        }
        await afterDisableChange();
        toasts.showUndo(`Disabled ${name}`, () => enablePaths([path]));
      },
      onEnableSkill: (path) => enablePaths([path]),
      async onDisableAllForTool(tool) {
        const { skills: list, tools: known } = library.now();
        const targets = disableTargetsForTool(list, latest.current, tool);
        if (targets.length === 0) return;
        const label = known.find((t) => t.id === tool)?.label ?? tool;
        const question = `Disable ${counted(targets.length, 'file')} of ${label}? They move out of ${label}'s reach until enabled again.`;
        if (!window.confirm(question)) return;
        let count = 0;
        try {
          count = (await api.DisableSkillsForTool(tool)) ?? 0;
        } catch {
          // some may have moved before the failure: the undo covers them all
        }
        await afterDisableChange();
        const undoWord = count > 0 ? counted(count, 'file') : counted(targets.length, 'file');
        toasts.showUndo(`Disabled ${undoWord} of ${label}`, () => enablePaths(targets));
      },
      async onEnableAllForTool(tool) {
        await api.EnableAllDisabledForTool(tool).catch(ignore);
        await afterDisableChange();
      },
      async onToggleDisabled() {
        const path = activeFile.activeNow();
        const skill = library.now().skills.find((s) => s.path === path);
        if (!skill) return;
        try {
          if (latest.current.has(skill.path)) await api.EnableSkill(skill.path);
          else await api.DisableSkill(skill.path, skill.tool);
        } catch {
          // unreported
        }
        await reloadDisabled();
      },
      disabledNow: () => latest.current,
    };
  });
  return { disabledPaths, disabledSkills, ...actions };
}
