// Device sync as the page shows it: the service's status, the synced-files
// manifest, the conflicts to resolve (and their dialog), the files being
// sent now, and the rows flashing after a file arrived from a peer.
import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge';
import { baseName, toTildePath } from '../lib/format';
import type { LoadOrder } from '../lib/loadOrder';
import type { SyncConflict, SyncManifest, SyncStatus } from '../types';
import type { ToastActions } from './useToasts';
import { ordered, useStable, withAdded, withRemoved } from './shared';
import { keepIfSame } from '../lib/sameData';

export const FLASH_MS = 1_000;

export interface SyncDeps {
  order: LoadOrder;
  toasts: Pick<ToastActions, 'showInfo'>;
}

export interface SyncActions {
  onRefreshSync(): Promise<void>;
  reloadManifest(): Promise<void>;
  reloadConflicts(): Promise<void>;
  onReloadSyncManifest(): void;
  onSyncFile(path: string): Promise<void>;
  onStopSyncFile(path: string): Promise<void>;
  onResolveConflict(path: string, resolution: string): Promise<void>;
  onReviewConflicts(): void;
  onCloseConflicts(): void;
  flash(path: string): void;
}

export interface SyncSlice extends SyncActions {
  syncStatus: SyncStatus | null;
  syncManifest: SyncManifest | null;
  syncConflicts: SyncConflict[];
  syncingPaths: Set<string>;
  flashPaths: Set<string>;
  conflictDialogOpen: boolean;
}

export function useSyncState(deps: SyncDeps): SyncSlice {
  const [syncStatus, setSyncStatus] = useState<SyncStatus | null>(null);
  const [syncManifest, setSyncManifest] = useState<SyncManifest | null>(null);
  const [syncConflicts, setSyncConflicts] = useState<SyncConflict[]>([]);
  const [syncingPaths, setSyncingPaths] = useState<Set<string>>(() => new Set());
  const [flashPaths, setFlashPaths] = useState<Set<string>>(() => new Set());
  const [conflictDialogOpen, setConflictDialogOpen] = useState(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(
    () => () => {
      for (const t of timers.current) clearTimeout(t);
      timers.current.clear();
    },
    [],
  );

  // The conflict dialog closes by itself once no conflict is left.
  useEffect(() => {
    if (conflictDialogOpen && syncConflicts.length === 0) setConflictDialogOpen(false);
  }, [conflictDialogOpen, syncConflicts]);

  const actions = useStable<SyncActions>(() => {
    const { order, toasts } = deps;

    // Sync absent or failing: the previous values are kept.
    async function reloadManifest(): Promise<void> {
      try {
        await ordered(order, 'syncManifest', api.GetSyncManifest, (m) => {
          if (m) setSyncManifest(keepIfSame(m));
        });
      } catch {
        // ignored
      }
    }

    async function reloadSyncStatus(): Promise<void> {
      try {
        await ordered(order, 'syncStatus', api.GetSyncStatus, (s) => {
          if (s) setSyncStatus(keepIfSame(s));
        });
      } catch {
        // ignored
      }
    }

    async function reloadConflicts(): Promise<void> {
      try {
        await ordered(order, 'syncConflicts', api.GetSyncConflicts, (c) => {
          if (c) setSyncConflicts(keepIfSame(c));
        });
      } catch {
        // ignored
      }
    }

    return {
      onRefreshSync: reloadSyncStatus,
      reloadManifest,
      reloadConflicts,
      onReloadSyncManifest: () => void reloadManifest(),
      async onSyncFile(path) {
        setSyncingPaths((cur) => withAdded(cur, path));
        try {
          const paths = [toTildePath(path)];
          await api.AddToSyncManifest(paths);
          const sent = await api.SyncFiles(paths);
          await reloadManifest();
          // Older back ends answer nothing: no count, no claim either way.
          if (sent && typeof sent.delivered === 'number') {
            const n = sent.delivered;
            toasts.showInfo(
              n === 0
                ? `${baseName(path)}: no device connected, it will be sent when one connects`
                : `${baseName(path)} sent to ${n} device${n === 1 ? '' : 's'}`,
            );
          }
        } catch {
          // ignored
        } finally {
          setSyncingPaths((cur) => withRemoved(cur, path));
        }
      },
      async onStopSyncFile(path) {
        try {
          await api.RemoveFromSyncManifest([toTildePath(path)]);
          await reloadManifest();
        } catch {
          // ignored
        }
      },
      async onResolveConflict(path, resolution) {
        try {
          await api.ResolveSyncConflict(path, resolution);
        } catch {
          // the conflict stays in the reloaded list
        }
        await reloadConflicts();
      },
      onReviewConflicts: () => setConflictDialogOpen(true),
      onCloseConflicts: () => setConflictDialogOpen(false),
      flash(path) {
        setFlashPaths((cur) => withAdded(cur, path));
        const t = setTimeout(() => {
          timers.current.delete(t);
          setFlashPaths((cur) => withRemoved(cur, path));
        }, FLASH_MS);
        timers.current.add(t);
      },
    };
  });
  return { syncStatus, syncManifest, syncConflicts, syncingPaths, flashPaths, conflictDialogOpen, ...actions };
}
