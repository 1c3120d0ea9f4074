// Whether two values decoded from the bridge's JSON hold the same data
// (plain objects, arrays, strings, numbers, booleans, null). A slice keeps
// the value it has when an answer brings the same data again: the page's
// start and every poll and refresh would otherwise render the whole window
// again for nothing.
export function sameData(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameData(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(b, k)) return false;
    if (!sameData((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  }
  return true;
}

// A state updater that keeps the current value when `next` holds the same
// data, so that React skips the render.
export function keepIfSame<T>(next: T): (cur: T | null) => T {
  return (cur) => (cur !== null && sameData(cur, next) ? cur : next);
}

// The same for the scanned list, whose records carry an ID drawn afresh on
// every scan (the page does not use it): equal when every record but its
// ID is, in the same order.
export function keepListIfSame<T extends object>(next: T[]): (cur: T[] | null) => T[] {
  return (cur) => (cur !== null && sameRecordsBut('id', cur, next) ? cur : next);
}

function sameRecordsBut(ignored: string, a: readonly object[], b: readonly object[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i] as Record<string, unknown>;
    const y = b[i] as Record<string, unknown>;
    if (x === y) continue;
    const kx = Object.keys(x);
    if (kx.length !== Object.keys(y).length) return false;
    for (const k of kx) {
      if (k === ignored) continue;
      if (!Object.prototype.hasOwnProperty.call(y, k) || !sameData(x[k], y[k])) return false;
    }
  }
  return true;
}
