// The page's first data, when the window served it with the page
// (window.__quillbayBoot, set by boot.js): the answers of GetSkills,
// GetKnownTools, GetCollections and GetSettings. Read by the first render;
// dropped once the page has started, so that nothing later mistakes it for
// fresh data.
import type { Collection, Settings, Skill, ToolMeta } from '../types';

export interface BootData {
  skills: Skill[];
  tools: ToolMeta[];
  collections: Collection[];
  settings: Settings;
}

declare global {
  interface Window {
    __quillbayBoot?: unknown;
  }
}

export function bootData(): BootData | null {
  const b = typeof window === 'undefined' ? null : window.__quillbayBoot;
  if (!b || typeof b !== 'object') return null;
  const { skills, tools, collections, settings } = b as Record<string, unknown>;
  if (!Array.isArray(skills) || !Array.isArray(tools) || !Array.isArray(collections)) return null;
  if (!settings || typeof settings !== 'object') return null;
  return b as BootData;
}

export function dropBootData(): void {
  if (typeof window !== 'undefined') window.__quillbayBoot = undefined;
}
