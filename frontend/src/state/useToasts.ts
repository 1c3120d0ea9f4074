// The two toasts over the page: one with Undo for what can be taken back,
// one that only informs. A newer toast of a kind replaces the shown one.
import { useRef, useState } from 'react';
import { ignore, useStable } from './shared';

export interface UndoToastState {
  id: number;
  message: string;
  undoAction: () => unknown;
}

export interface InfoToastState {
  id: number;
  message: string;
}

export interface ToastActions {
  showUndo(message: string, undoAction: () => unknown): void;
  showInfo(message: string): void;
  // Each clears only the toast it was given, not a newer one.
  clearUndo(id: number): void;
  clearInfo(id: number): void;
  handleUndo(toast: UndoToastState): void;
}

export interface ToastsSlice extends ToastActions {
  undoToast: UndoToastState | null;
  infoToast: InfoToastState | null;
}

export function useToasts(): ToastsSlice {
  const [undoToast, setUndoToast] = useState<UndoToastState | null>(null);
  const [infoToast, setInfoToast] = useState<InfoToastState | null>(null);
  const seq = useRef(0);
  const actions = useStable<ToastActions>(() => ({
    showUndo: (message, undoAction) => setUndoToast({ id: ++seq.current, message, undoAction }),
    showInfo: (message) => setInfoToast({ id: Date.now(), message }),
    clearUndo: (id) => setUndoToast((cur) => (cur && cur.id === id ? null : cur)),
    clearInfo: (id) => setInfoToast((cur) => (cur && cur.id === id ? null : cur)),
    handleUndo: (toast) => {
      void Promise.resolve()
        .then(() => toast.undoAction())
        .catch(ignore);
    },
  }));
  return { undoToast, infoToast, ...actions };
}
