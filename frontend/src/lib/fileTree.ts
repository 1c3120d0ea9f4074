// Folder tree of a folder skill's auxiliary files, built from their
// "/"-separated relative paths in list order.
import type { AuxFile } from '../types';

export interface FileTreeFolder {
  kind: 'folder';
  name: string;
  children: FileTreeEntry[];
}

export interface FileTreeFile {
  kind: 'file';
  name: string;
  file: AuxFile;
}

export type FileTreeEntry = FileTreeFolder | FileTreeFile;

export function buildFileTree(files: readonly AuxFile[]): FileTreeFolder {
  const root: FileTreeFolder = { kind: 'folder', name: '', children: [] };
  for (const file of files) {
    const parts = file.relPath.split('/');
    let dir = root;
    for (const part of parts.slice(0, -1)) {
      let next = dir.children.find((c): c is FileTreeFolder => c.kind === 'folder' && c.name === part);
      if (!next) {
        next = { kind: 'folder', name: part, children: [] };
        dir.children.push(next);
      }
      dir = next;
    }
    dir.children.push({ kind: 'file', name: parts[parts.length - 1], file });
  }
  return root;
}
