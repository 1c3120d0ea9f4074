// A newer release, when the check at start finds one, until dismissed.
import { useState } from 'react';
import { api } from '../bridge';
import type { UpdateInfo } from '../types';
import { ignore, useStable } from './shared';

export interface UpdateActions {
  checkForUpdate(): void;
  onDismissUpdate(): void;
  onDownloadUpdate(url: string): void;
}

export interface UpdateSlice extends UpdateActions {
  updateInfo: UpdateInfo | null;
}

export function useUpdateInfo(): UpdateSlice {
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const actions = useStable<UpdateActions>(() => ({
    checkForUpdate() {
      api
        .CheckForUpdate()
        .then((u) => {
          if (u?.available) setUpdateInfo(u);
        })
        .catch(ignore);
    },
    onDismissUpdate: () => setUpdateInfo(null),
    onDownloadUpdate(url) {
      if (url) api.OpenURL(url).catch(ignore);
    },
  }));
  return { updateInfo, ...actions };
}
