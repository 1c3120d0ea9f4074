// The open editor's unsaved text is never dropped: before the page leaves
// it (another skill, a view, a new theme), it asks the editor to save first.
// The editor registers how; the answer is false when the save failed, and
// then the page stays where it is (the editor shows why).

export interface UnsavedGuard {
  // Whether anything would be lost now.
  dirty(): boolean;
  // Saves it; false when that failed.
  flush(): Promise<boolean>;
}

let current: UnsavedGuard | null = null;

// Registers the open editor; returns the function that unregisters exactly
// this one (a newer editor may have replaced it meanwhile).
export function setUnsavedGuard(g: UnsavedGuard): () => void {
  current = g;
  return () => {
    if (current === g) current = null;
  };
}

// Runs `go` once nothing unsaved is left: at once when the editor is clean,
// after its save otherwise, never when that save failed.
export function afterUnsavedSaved(go: () => void): void {
  const g = current;
  if (!g || !g.dirty()) {
    go();
    return;
  }
  g.flush().then(
    (ok) => {
      if (ok) go();
    },
    () => undefined,
  );
}

// The same as a promise: true once nothing unsaved is left, false when the
// editor's save failed (the editor shows why).
export function unsavedSaved(): Promise<boolean> {
  const g = current;
  if (!g || !g.dirty()) return Promise.resolve(true);
  return g.flush().catch(() => false);
}
