// Pure helpers of the settings view: shortened display paths and the
// working-copy edits of the per-tool custom scan directories.
import type { Settings } from '../types';

const MAX_SHOWN = 55;
const TAIL = 52;

// Paths of up to 55 characters whole, longer ones as "..." and their last
// 52 characters.
export function shortenPath(path: string): string {
  return path.length <= MAX_SHOWN ? path : '...' + path.slice(-TAIL);
}

export function customPathsOf(settings: Settings, tool: string): string[] {
  return settings.customPaths?.[tool] ?? [];
}

// A copy with `dir` appended to the tool's list, or null when it is
// already there (nothing to save).
export function withCustomPath(settings: Settings, tool: string, dir: string): Settings | null {
  const list = customPathsOf(settings, tool);
  if (list.includes(dir)) return null;
  return { ...settings, customPaths: { ...(settings.customPaths ?? {}), [tool]: [...list, dir] } };
}

// A copy whose list for the tool no longer holds `dir`.
export function withoutCustomPath(settings: Settings, tool: string, dir: string): Settings {
  const list = customPathsOf(settings, tool).filter((p) => p !== dir);
  return { ...settings, customPaths: { ...(settings.customPaths ?? {}), [tool]: list } };
}
