// Pure helpers of the marketplace view: the file name an offered file is
// installed under, the list filter, the extension shown on a row and the
// text of a failed call.
import type { MarketplaceSkill } from '../types';

// Every character outside ASCII letters, digits, ".", "_" and "-" becomes
// "-" (one per character), then the whole is lower-cased.
export function slugify(name: string): string {
  return name.replace(/[^A-Za-z0-9._-]/gu, '-').toLowerCase();
}

// The last path segment; a dot-file below a folder (rules/.cursorrules) is
// named after the skill instead, so several sources' dot-files don't collide.
export function installFilename(skill: Pick<MarketplaceSkill, 'name' | 'path'>): string {
  const segments = skill.path.split('/');
  const last = segments[segments.length - 1];
  if (last.startsWith('.') && segments.length > 1) {
    return slugify(skill.name) + last.slice(last.lastIndexOf('.'));
  }
  return last;
}

// Skills whose name or path contains the filter (case-insensitive); all of
// them, in order, when the filter is blank.
export function filterMarketplaceSkills(skills: readonly MarketplaceSkill[], filter: string): readonly MarketplaceSkill[] {
  if (filter.trim() === '') return skills;
  const q = filter.toLowerCase();
  return skills.filter((s) => s.name.toLowerCase().includes(q) || s.path.toLowerCase().includes(q));
}

// Extension of the path's file name, dot included; "" without one.
export function fileExtension(path: string): string {
  const base = path.slice(path.lastIndexOf('/') + 1);
  const dot = base.lastIndexOf('.');
  return dot < 0 ? '' : base.slice(dot);
}

// The text a rejected bridge call carries, or `fallback` when it has none.
export function failureText(err: unknown, fallback: string): string {
  if (typeof err === 'string') return err || fallback;
  if (err instanceof Error) return err.message || fallback;
  return fallback;
}
