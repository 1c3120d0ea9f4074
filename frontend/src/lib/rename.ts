// What F2 renames: a skill folder ("skills/NAME/SKILL.md") by its folder,
// any other file by its own name. The back end applies the same rule.
import { baseName } from './format';

export interface RenameStart {
  // The name shown for editing.
  name: string;
  // The part selected at first: the name without its extension, so that
  // typing replaces the name and keeps the kind of file.
  selectEnd: number;
  folder: boolean;
}

export function renameStart(path: string): RenameStart {
  const parts = path.split('/');
  const base = parts[parts.length - 1] ?? '';
  if (base.toLowerCase() === 'skill.md' && parts.length >= 3 && parts[parts.length - 3].toLowerCase() === 'skills') {
    const folder = parts[parts.length - 2];
    return { name: folder, selectEnd: folder.length, folder: true };
  }
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return { name, selectEnd: dot > 0 ? dot : name.length, folder: false };
}

// Why a name cannot be used, before asking the back end (which checks the
// same and more); null when it may be tried.
export function renameProblem(name: string): string | null {
  if (name.trim() === '') return 'Enter a name';
  if (name.includes('/')) return 'A name cannot contain "/"';
  if (name === '.' || name === '..') return 'Choose another name';
  return null;
}
