// One entry of a folder skill's Files list: a folder that opens and closes
// its children (open at first), or a file that opens in the editor.
import { useState } from 'react';
import { Glyph } from './Glyph';
import type { FileTreeEntry } from '../lib/fileTree';

export interface FileTreeNodeProps {
  node: FileTreeEntry;
  depth: number;
  currentPath: string;
  onOpenFile: (path: string) => void;
}

export function FileTreeNode({ node, depth, currentPath, onOpenFile }: FileTreeNodeProps) {
  const [open, setOpen] = useState(true);
  const indent = 4 + 12 * depth;
  if (node.kind === 'folder') {
    return (
      <div>
        <div
          data-testid="file-tree-folder"
          data-name={node.name}
          className="qb-file-row"
          style={{ paddingLeft: indent }}
          onClick={() => setOpen((o) => !o)}
        >
          <Glyph name={open ? 'chevron-down' : 'chevron-right'} size={9} /> <Glyph name="folder" size={11} /> {node.name}
        </div>
        {open &&
          node.children.map((c, i) => (
            <FileTreeNode key={`${c.kind}:${c.name}:${i}`} node={c} depth={depth + 1} currentPath={currentPath} onOpenFile={onOpenFile} />
          ))}
      </div>
    );
  }
  const current = node.file.path === currentPath;
  return (
    <div
      data-testid="file-tree-file"
      data-path={node.file.path}
      data-current={current}
      className="qb-file-row"
      style={{
        paddingLeft: indent,
        color: current ? 'var(--accent)' : undefined,
        fontWeight: current ? 600 : undefined,
      }}
      onClick={() => onOpenFile(node.file.path)}
    >
      <Glyph name="page" size={11} /> {node.name}
    </div>
  );
}
