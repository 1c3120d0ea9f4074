// Small view preferences the page keeps across restarts (sidebar width,
// folded panels) in the web view's local storage; a storage that is absent
// or refuses simply means nothing is remembered.
export function recall(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function remember(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // not remembered
  }
}
