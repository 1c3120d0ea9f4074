// The Files list of a folder skill: a toggle with the count and, when open,
// the skill's own file followed by the tree of its auxiliary files.
import { useMemo, useState } from 'react';
import { Glyph } from './Glyph';
import { buildFileTree } from '../lib/fileTree';
import type { AuxFile } from '../types';
import { FileTreeNode } from './FileTreeNode';

export interface FilesStripProps {
  files: AuxFile[];
  currentPath: string;
  ownPath: string;
  onOpenOwnFile: () => void;
  onOpenFile: (path: string) => void;
}

export function FilesStrip({ files, currentPath, ownPath, onOpenOwnFile, onOpenFile }: FilesStripProps) {
  const [open, setOpen] = useState(false);
  const tree = useMemo(() => buildFileTree(files), [files]);
  const ownCurrent = currentPath === ownPath;
  return (
    <div
      data-testid="files-strip"
      style={{ background: 'var(--bg-2)', borderBottom: '1px solid var(--border)', flexShrink: 0, maxHeight: 220, overflow: 'auto' }}
    >
      <button
        data-testid="files-toggle"
        onClick={() => setOpen((o) => !o)}
        style={{
          background: 'none',
          border: 'none',
          color: 'var(--text-2)',
          fontSize: 12,
          padding: '4px 16px',
          cursor: 'pointer',
        }}
      >
        <Glyph name={open ? 'chevron-down' : 'chevron-right'} size={9} /> Files ({files.length})
      </button>
      {open && (
        <div data-testid="file-tree" style={{ padding: '0 12px 6px' }}>
          <div
            data-testid="file-tree-own"
            data-current={ownCurrent}
            className="qb-file-row"
            style={{ paddingLeft: 4, color: ownCurrent ? 'var(--accent)' : undefined, fontWeight: ownCurrent ? 600 : undefined }}
            onClick={onOpenOwnFile}
          >
            <Glyph name="page" size={11} /> SKILL.md
          </div>
          {tree.children.map((c, i) => (
            <FileTreeNode key={`${c.kind}:${c.name}:${i}`} node={c} depth={0} currentPath={currentPath} onOpenFile={onOpenFile} />
          ))}
        </div>
      )}
    </div>
  );
}
