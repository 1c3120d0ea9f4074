// The user's collections and the one the tree is filtered by. Deleting one
// and removing a file from one can be undone.
import { useState } from 'react';
import { api } from '../bridge';
import type { LoadOrder } from '../lib/loadOrder';
import type { Collection } from '../types';
import type { ToastActions } from './useToasts';
import { ignore, ordered, useLatest, useStable } from './shared';
import { keepIfSame } from '../lib/sameData';

export interface CollectionsDeps {
  order: LoadOrder;
  toasts: Pick<ToastActions, 'showUndo'>;
}

export interface CollectionsActions {
  // For a load that has already checked its order.
  applyCollections(c: Collection[]): void;
  reloadCollections(): Promise<Collection[]>;
  onSelectCollection(id: string | null): void;
  onCreateCollection(name: string): Promise<void>;
  onRenameCollection(id: string, name: string): Promise<void>;
  onDeleteCollection(id: string): Promise<void>;
  onAddToCollection(id: string, path: string): Promise<void>;
  onRemoveFromCollection(id: string, path: string): Promise<void>;
  // Collections hold paths: a renamed file stays in the ones it was in.
  carryMember(from: string, to: string): Promise<void>;
}

export interface CollectionsSlice extends CollectionsActions {
  collections: Collection[];
  activeCollection: string | null;
}

export function useCollections(initial: Collection[] | undefined, deps: CollectionsDeps): CollectionsSlice {
  const [collections, setCollections] = useState<Collection[]>(() => initial ?? []);
  const [activeCollection, setActiveCollection] = useState<string | null>(null);
  const latest = useLatest(collections);

  const actions = useStable<CollectionsActions>(() => {
    const { order, toasts } = deps;

    async function reloadCollections(): Promise<Collection[]> {
      const list = await ordered(order, 'collections', api.GetCollections, (c) => setCollections(keepIfSame(c ?? [])));
      return list ?? [];
    }

    // Runs a change and reloads; failures are not reported.
    async function changeThenReload(change: () => Promise<unknown>): Promise<void> {
      try {
        await change();
        await reloadCollections();
      } catch {
        // unreported
      }
    }

    async function restoreCollection(name: string, paths: string[]): Promise<void> {
      try {
        const created = await api.CreateCollection(name);
        const list = await reloadCollections();
        // The returned record names the new collection even when another
        // collection carries the same name.
        const id = created?.id ?? list.find((c) => c.name === name)?.id;
        if (!id) return;
        for (const p of paths) await api.AddToCollection(id, p);
        await reloadCollections();
      } catch {
        // unreported
      }
    }

    return {
      applyCollections: (c) => setCollections(keepIfSame(c)),
      reloadCollections,
      onSelectCollection: (id) => setActiveCollection(id),
      onCreateCollection: (name) => changeThenReload(() => api.CreateCollection(name)),
      onRenameCollection: (id, name) => changeThenReload(() => api.RenameCollection(id, name)),
      onAddToCollection: (id, path) => changeThenReload(() => api.AddToCollection(id, path)),
      async onDeleteCollection(id) {
        const col = latest.current.find((c) => c.id === id);
        const name = col?.name ?? '';
        const paths = [...(col?.skillPaths ?? [])];
        try {
          await api.DeleteCollection(id);
        } catch {
          return;
        }
        setActiveCollection((cur) => (cur === id ? null : cur));
        try {
          await reloadCollections();
        } catch {
          // keep the list
        }
        if (name !== '') toasts.showUndo('Collection deleted', () => restoreCollection(name, paths));
      },
      async onRemoveFromCollection(id, path) {
        try {
          await api.RemoveFromCollection(id, path);
          await reloadCollections();
        } catch {
          return;
        }
        toasts.showUndo('Removed from collection', () => changeThenReload(() => api.AddToCollection(id, path)));
      },
      async carryMember(from, to) {
        const holding = latest.current.filter((c) => (c.skillPaths ?? []).includes(from));
        for (const c of holding) {
          await api.AddToCollection(c.id, to).catch(ignore);
          await api.RemoveFromCollection(c.id, from).catch(ignore);
        }
        if (holding.length > 0) await reloadCollections().catch(ignore);
      },
    };
  });
  return { collections, activeCollection, ...actions };
}
