// The recently opened files, as the backend keeps them.
import { useState } from 'react';
import { api } from '../bridge';
import type { LoadOrder } from '../lib/loadOrder';
import type { RecentFile, Skill } from '../types';
import { ignore, ordered, useStable } from './shared';
import { keepIfSame } from '../lib/sameData';

export interface RecentActions {
  reloadRecent(): Promise<void>;
  noteOpened(skill: Skill): void;
  onClearRecent(): Promise<void>;
}

export interface RecentSlice extends RecentActions {
  recentFiles: RecentFile[];
}

export function useRecent(order: LoadOrder): RecentSlice {
  const [recentFiles, setRecentFiles] = useState<RecentFile[]>([]);
  const actions = useStable<RecentActions>(() => {
    async function reloadRecent(): Promise<void> {
      try {
        await ordered(order, 'recent', api.GetRecent, (r) => {
          if (r?.files) setRecentFiles(keepIfSame(r.files));
        });
      } catch {
        // keep the previous list
      }
    }
    return {
      reloadRecent,
      noteOpened(skill) {
        api
          .AddRecent(skill.path, skill.name, skill.tool)
          .catch(ignore)
          .then(() => reloadRecent());
      },
      async onClearRecent() {
        try {
          await api.ClearRecent();
          setRecentFiles([]);
        } catch {
          // ignored
        }
      },
    };
  });
  return { recentFiles, ...actions };
}
