// Opening, creating, duplicating and renaming single files: the steps that
// touch several slices at once (the list, the open file, the selection,
// collections, recent files and the toasts).
import { api } from '../bridge';
import { baseName } from '../lib/format';
import { afterUnsavedSaved } from '../lib/unsavedGuard';
import type { SearchResult, Skill } from '../types';
import type { ActiveFileActions } from './useActiveFile';
import type { CollectionsActions } from './useCollections';
import type { NavigationActions } from './useNavigation';
import type { RecentActions } from './useRecent';
import type { SelectionActions } from './useSelection';
import type { LibraryActions } from './useSkillLibrary';
import type { ToastActions } from './useToasts';
import { useStable } from './shared';

export interface FileActionDeps {
  library: Pick<LibraryActions, 'now' | 'loadAll' | 'validate' | 'loadAllAndValidate' | 'addCreated'>;
  activeFile: Pick<ActiveFileActions, 'open' | 'openAfterSave' | 'closeIf' | 'follow' | 'savedIfOpen'>;
  nav: Pick<NavigationActions, 'onCloseView' | 'onCloseNew'>;
  selection: Pick<SelectionActions, 'onClearSelection' | 'renameSelected'>;
  collections: Pick<CollectionsActions, 'carryMember'>;
  recent: Pick<RecentActions, 'reloadRecent' | 'noteOpened'>;
  toasts: Pick<ToastActions, 'showUndo' | 'showInfo'>;
}

export interface FileActions {
  onSelect(skill: Skill): void;
  onSelectSearchResult(result: SearchResult): void;
  onCreated(skill: Skill): void;
  onDuplicate(path: string): Promise<void>;
  // Resolves to the new path once renamed and listed; rejects with the
  // reason the dialog shows.
  onRenameSkill(path: string, newName: string): Promise<string>;
}

export function useSkillFileActions(deps: FileActionDeps): FileActions {
  return useStable<FileActions>(() => {
    const { library, activeFile, nav, selection, collections, recent, toasts } = deps;

    function show(path: string): void {
      activeFile.open(path);
      nav.onCloseView();
      selection.onClearSelection();
    }

    // Undo of "Duplicate": the copy goes only while it still holds what was
    // copied; an edited copy is kept.
    async function removeCopy(rec: Skill): Promise<void> {
      try {
        const now = await api.ReadSkillFile(rec.path);
        if (now?.content !== rec.content) {
          toasts.showInfo(`${baseName(rec.path)} was changed since; kept`);
          return;
        }
        await api.DeleteSkill(rec.path);
      } catch {
        // already gone or unreadable: nothing to undo
      }
      activeFile.closeIf(rec.path);
      await library.loadAllAndValidate();
    }

    return {
      onSelect(skill) {
        afterUnsavedSaved(() => {
          show(skill.path);
          recent.noteOpened(skill);
        });
      },
      onSelectSearchResult(result) {
        const skill = library.now().skills.find((s) => s.path === result.path);
        if (!skill) return;
        afterUnsavedSaved(() => show(skill.path));
      },
      onCreated(skill) {
        library.addCreated(skill);
        nav.onCloseNew();
        activeFile.openAfterSave(skill.path);
      },
      async onDuplicate(path) {
        try {
          const rec = await api.DuplicateSkill(path);
          if (rec) {
            const name = rec.name || baseName(rec.path ?? '') || 'file';
            toasts.showUndo(`Duplicated as ${name}`, () => removeCopy(rec));
          }
          await library.loadAllAndValidate();
        } catch (err) {
          console.error('Duplicate failed:', err);
        }
      },
      // F2: the open file is saved first, so no unsaved text is left behind
      // under the old name; the editor then follows the file to its new path.
      async onRenameSkill(path, newName) {
        if (!(await activeFile.savedIfOpen(path))) throw new Error('Save the file first');
        const to = await api.RenameSkill(path, newName);
        activeFile.follow(path, to);
        await collections.carryMember(path, to);
        selection.renameSelected(path, to);
        // The dialog closes once the renamed row is listed; the warnings follow.
        const [listed] = await Promise.all([library.loadAll(), recent.reloadRecent()]);
        if (listed) void library.validate();
        return to;
      },
    };
  });
}
