// A component whose code is fetched on first use, so that the page's entry
// script (what the first frame waits for) holds only what that frame shows.
// `preload` starts the fetch once and resolves with the component; after a
// failure the next call tries again. Once loaded the component renders at
// once, in the same pass (no Suspense round, nothing flashes); before that
// it renders nothing in its place, which keeps the layout around it, and a
// failed load goes to the error boundary.
import { useEffect, useState, type ComponentType } from 'react';

export interface LazyComponent<P> {
  Component: (props: P) => JSX.Element | null;
  preload: () => Promise<ComponentType<P>>;
}

export function lazyComponent<P extends object>(load: () => Promise<ComponentType<P>>): LazyComponent<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;

  function preload(): Promise<ComponentType<P>> {
    if (!pending) {
      pending = load().then((c) => {
        loaded = c;
        return c;
      });
      pending.catch(() => {
        pending = null;
      });
    }
    return pending;
  }

  function Component(props: P) {
    const [state, setState] = useState<{ component: ComponentType<P> | null; failure?: { reason: unknown } }>(() => ({
      component: loaded,
    }));
    useEffect(() => {
      if (state.component) return;
      let live = true;
      preload().then(
        (component) => live && setState({ component }),
        (reason: unknown) => live && setState({ component: null, failure: { reason } }),
      );
      return () => {
        live = false;
      };
    }, [state.component]);
    if (state.failure) throw state.failure.reason;
    const Loaded = state.component;
    return Loaded ? <Loaded {...props} /> : null;
  }

  return { Component, preload };
}
