// Small display helpers shared by every view: tool lookup with a fallback,
// byte sizes, dates from Unix seconds, and the "~/" form of home paths that
// the sync methods use.
import type { ToolMeta } from '../types';

export const UNKNOWN_TOOL: ToolMeta = {
  id: 'unknown',
  label: 'Unknown',
  color: '#6b7280',
  icon: '\u25CB',
};

export function toolMeta(id: string, tools: readonly ToolMeta[] | null | undefined): ToolMeta {
  return tools?.find((t) => t.id === id) ?? UNKNOWN_TOOL;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export function formatDate(seconds: number | null | undefined): string {
  if (!seconds) return '\u2014';
  return new Date(seconds * 1000).toLocaleDateString(undefined, {
    month: 'short',
    day: 'numeric',
    year: 'numeric',
  });
}

const HOME_PREFIX = /^\/(?:Users|home)\/[^/]+/;

export function toTildePath(path: string): string {
  return path.replace(HOME_PREFIX, '~');
}

// "{n} word" with "s" (or `suffix`) appended unless n is exactly 1: the one
// place every count label of the page is worded.
export function counted(n: number, word: string, suffix = 's'): string {
  return `${n} ${word}${n === 1 ? '' : suffix}`;
}

// Last "/"-separated segment of a path.
export function baseName(path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? path : path.slice(i + 1);
}
