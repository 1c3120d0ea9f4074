// The moment the entry script starts running (imported first by main.tsx,
// so it runs before React's own code). A User Timing mark: the window's
// benchmark reads it to see where the start goes; it costs nothing else.
if (typeof performance !== 'undefined' && performance.mark) performance.mark('qb-entry');
