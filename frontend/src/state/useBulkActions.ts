// What the selection strip's menu and the Delete key do to several files at
// once. Deleting moves files to the desktop trash; the toast's Undo (and the
// file manager) bring them back.
import { api } from '../bridge';
import { counted } from '../lib/format';
import type { TrashedFile } from '../types';
import type { ActiveFileActions } from './useActiveFile';
import type { CollectionsActions } from './useCollections';
import type { DisabledActions } from './useDisabledFiles';
import type { SelectionActions } from './useSelection';
import type { LibraryActions } from './useSkillLibrary';
import type { SyncActions } from './useSyncState';
import type { ToastActions } from './useToasts';
import { ignore, useStable } from './shared';

export interface BulkDeps {
  selection: Pick<SelectionActions, 'selectedNow' | 'onClearSelection'>;
  library: Pick<LibraryActions, 'now' | 'loadAllAndValidate'>;
  activeFile: Pick<ActiveFileActions, 'closeIfAny'>;
  collections: Pick<CollectionsActions, 'reloadCollections'>;
  sync: Pick<SyncActions, 'onSyncFile'>;
  disabled: Pick<DisabledActions, 'disableEach' | 'afterDisableChange' | 'enablePaths' | 'disabledNow'>;
  toasts: Pick<ToastActions, 'showUndo'>;
}

export interface BulkActions {
  onBulkDelete(): Promise<void>;
  // Delete on a row: the selection when the row is in it, else the row.
  onTrashRow(path: string): Promise<void>;
  onBulkDisable(): Promise<void>;
  onBulkAddToCollection(id: string): Promise<void>;
  onBulkSync(): Promise<void>;
}

export function useBulkActions(deps: BulkDeps): BulkActions {
  return useStable<BulkActions>(() => {
    const { selection, library, activeFile, collections, sync, disabled, toasts } = deps;

    async function trashPaths(paths: string[]): Promise<void> {
      if (paths.length === 0) return;
      if (!window.confirm(`Move ${counted(paths.length, 'skill')} to Trash?`)) return;
      const trashed: TrashedFile[] = [];
      let failed = false;
      for (const p of paths) {
        try {
          trashed.push(await api.TrashSkill(p));
        } catch (err) {
          console.error('Bulk delete failed:', err);
          failed = true;
          break;
        }
      }
      if (!failed) selection.onClearSelection();
      activeFile.closeIfAny(trashed.map((t) => t.originalPath));
      // Files trashed before a failure must leave the list too.
      await library.loadAllAndValidate();
      if (trashed.length === 0) return;
      toasts.showUndo(`Moved ${counted(trashed.length, 'skill')} to Trash`, async () => {
        for (const t of [...trashed].reverse()) await api.RestoreTrashedSkill(t.trashName).catch(ignore);
        await library.loadAllAndValidate();
      });
    }

    return {
      onBulkDelete: () => trashPaths([...selection.selectedNow()]),
      async onTrashRow(path) {
        const sel = selection.selectedNow();
        await trashPaths(sel.has(path) ? [...sel] : [path]);
      },
      async onBulkDisable() {
        const sel = selection.selectedNow();
        const off = disabled.disabledNow();
        const targets = library.now().skills.filter((s) => sel.has(s.path) && !off.has(s.path));
        const done = await disabled.disableEach(targets);
        selection.onClearSelection();
        await disabled.afterDisableChange();
        if (done.length > 0) toasts.showUndo(`Disabled ${counted(done.length, 'skill')}`, () => disabled.enablePaths(done));
      },
      async onBulkAddToCollection(id) {
        const paths = [...selection.selectedNow()];
        try {
          for (const p of paths) await api.AddToCollection(id, p);
          await collections.reloadCollections();
          selection.onClearSelection();
        } catch (err) {
          console.error('Bulk add to collection failed:', err);
        }
      },
      async onBulkSync() {
        const paths = [...selection.selectedNow()];
        try {
          for (const p of paths) await sync.onSyncFile(p);
          selection.onClearSelection();
        } catch (err) {
          console.error('Bulk sync failed:', err);
        }
      },
    };
  });
}
