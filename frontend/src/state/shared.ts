// Small pieces the state slices share. Handlers of a slice are made once and
// read the state of the latest render through a ref, so listeners installed
// at mount never see a stale list; a slice may only close over stable things
// (setters, refs and the handlers of other slices).
import { useRef, useState } from 'react';
import type { LoadOrder } from '../lib/loadOrder';

export const ignore = (): void => undefined;

export function withAdded<T>(set: ReadonlySet<T>, v: T): Set<T> {
  const next = new Set(set);
  next.add(v);
  return next;
}

export function withRemoved<T>(set: ReadonlySet<T>, v: T): Set<T> {
  const next = new Set(set);
  next.delete(v);
  return next;
}

// Follows the latest render.
export function useLatest<T>(value: T): { current: T } {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

// Made on the first render and kept for the component's life.
export function useStable<T>(make: () => T): T {
  return useState(make)[0];
}

// Runs `load`, and applies its answer unless a later load of `kind` has
// already been applied. Resolves with the answer (or throws its error).
export async function ordered<T>(order: LoadOrder, kind: string, load: () => Promise<T>, apply: (v: T) => void): Promise<T> {
  const ticket = order.begin(kind);
  const v = await load();
  if (order.accept(kind, ticket)) apply(v);
  return v;
}
