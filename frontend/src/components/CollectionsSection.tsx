// Sidebar section listing the collections: selecting one filters the tree,
// "+" creates one, right-click offers rename and delete.
import { useRef, useState, type KeyboardEvent } from 'react';
import { Glyph } from './Glyph';
import type { Collection } from '../types';
import { Menu, MenuItem, useMenuSlot } from './Menu';
import { countBadge, Divider, headerButton, SectionHeader } from './SectionHeader';
import type { SidebarCollections } from './sidebarProps';

type Props = Omit<SidebarCollections, 'onRemoveFromCollection' | 'onAddToCollection'>;

const input = {
  width: '100%',
  background: 'var(--bg-3)',
  border: '1px solid var(--border-2)',
  borderRadius: 4,
  color: 'var(--text)',
  fontSize: 12,
  padding: '2px 6px',
  fontFamily: 'inherit',
  outline: 'none',
} as const;

export function CollectionsSection(p: Props) {
  const [collapsed, setCollapsed] = useState(false);
  const [creating, setCreating] = useState(false);
  const [newName, setNewName] = useState('');
  const [renamingId, setRenamingId] = useState<string | null>(null);
  const [renameText, setRenameText] = useState('');
  const [menu, setMenu, closeMenu] = useMenuSlot<{ id: string; x: number; y: number }>();
  // Guards against a second commit from the blur that follows Enter.
  const editing = useRef<'create' | 'rename' | null>(null);

  const endCreate = () => {
    editing.current = null;
    setNewName('');
    setCreating(false);
  };
  const commitCreate = () => {
    if (editing.current !== 'create') return;
    const name = newName.trim();
    if (name !== '') p.onCreateCollection(name);
    endCreate();
  };
  const onCreateKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') commitCreate();
    else if (e.key === 'Escape') endCreate();
  };

  const startRename = (c: Collection) => {
    editing.current = 'rename';
    setRenamingId(c.id);
    setRenameText(c.name);
  };
  // Enter renames whenever the text is non-blank; leaving the field only
  // when the name actually changed.
  const commitRename = (c: Collection, requireChange: boolean) => {
    if (editing.current !== 'rename') return;
    editing.current = null;
    const name = renameText.trim();
    if (name !== '' && (!requireChange || name !== c.name)) p.onRenameCollection(c.id, name);
    setRenamingId(null);
  };

  return (
    <div data-testid="collections-section">
      <SectionHeader
        testId="collections-header"
        icon={<Glyph name="collections" />}
        title="Collections"
        tabStop
        count={p.collections.length}
        collapsed={collapsed}
        onToggle={() => setCollapsed((c) => !c)}
        button={
          <button
            data-testid="new-collection-button"
            title="New collection"
            style={headerButton}
            onClick={() => {
              editing.current = 'create';
              setCreating(true);
              setCollapsed(false);
            }}
          >
            +
          </button>
        }
      />
      {!collapsed && (
        <div role="group">
          {p.activeCollection !== null && (
            <div
              data-testid="show-all-skills"
              role="treeitem"
              aria-level={2}
              tabIndex={-1}
              onClick={() => p.onSelectCollection(null)}
              style={{ ...row(false), fontStyle: 'italic', color: 'var(--text-3)' }}
            >
              Show all skills
            </div>
          )}
          {p.collections.map((c) =>
            renamingId === c.id ? (
              <div key={c.id} style={{ padding: '2px 12px 2px 28px' }}>
                <input
                  data-testid="collection-rename-input"
                  autoFocus
                  value={renameText}
                  style={input}
                  onChange={(e) => setRenameText(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') commitRename(c, false);
                    else if (e.key === 'Escape') {
                      editing.current = null;
                      setRenamingId(null);
                    }
                  }}
                  onBlur={() => commitRename(c, true)}
                />
              </div>
            ) : (
              <CollectionRow
                key={c.id}
                collection={c}
                active={c.id === p.activeCollection}
                onClick={() => p.onSelectCollection(c.id)}
                onContextMenu={(x, y) => setMenu({ id: c.id, x, y })}
                onRename={() => startRename(c)}
              />
            ),
          )}
          {creating && (
            <div style={{ padding: '2px 12px 2px 28px' }}>
              <input
                data-testid="collection-name-input"
                autoFocus
                placeholder="Collection name..."
                value={newName}
                style={input}
                onChange={(e) => setNewName(e.target.value)}
                onKeyDown={onCreateKey}
                onBlur={commitCreate}
              />
            </div>
          )}
          {p.collections.length === 0 && !creating && (
            <div style={{ fontSize: 11, color: 'var(--text-3)', padding: '2px 12px 2px 28px' }}>No collections yet</div>
          )}
        </div>
      )}
      <Divider />
      {menu && (
        <Menu pos={menu} minWidth={140} testId="collection-menu">
          <MenuItem
            onSelect={() => {
              const c = p.collections.find((x) => x.id === menu.id);
              closeMenu();
              if (c) startRename(c);
            }}
          >
            Rename
          </MenuItem>
          <MenuItem
            color="var(--red)"
            onSelect={() => {
              closeMenu();
              p.onDeleteCollection(menu.id);
            }}
          >
            Delete
          </MenuItem>
        </Menu>
      )}
    </div>
  );
}

function row(active: boolean) {
  return {
    display: 'flex',
    alignItems: 'center',
    gap: 6,
    fontSize: 12,
    padding: '3px 12px 3px 26px',
    cursor: 'pointer',
    color: active ? 'var(--text)' : 'var(--text-2)',
    background: active ? 'var(--accent-dim)' : 'transparent',
    borderLeft: `2px solid ${active ? 'var(--accent)' : 'transparent'}`,
  } as const;
}

interface RowProps {
  collection: Collection;
  active: boolean;
  onClick: () => void;
  onContextMenu: (x: number, y: number) => void;
  onRename: () => void;
}

function CollectionRow({ collection, active, onClick, onContextMenu, onRename }: RowProps) {
  const [hover, setHover] = useState(false);
  const base = row(active);
  return (
    <div
      data-testid="collection-row"
      data-id={collection.id}
      data-active={active || undefined}
      role="treeitem"
      aria-level={2}
      aria-selected={active}
      tabIndex={-1}
      onClick={onClick}
      onKeyDown={(e) => {
        if (e.key !== 'F2') return;
        e.preventDefault();
        e.stopPropagation();
        onRename();
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        onContextMenu(e.clientX, e.clientY);
      }}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      style={{ ...base, background: !active && hover ? 'var(--bg-hover)' : base.background }}
    >
      <span style={{ flex: 1, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{collection.name}</span>
      <span style={countBadge}>{(collection.skillPaths ?? []).length}</span>
    </div>
  );
}
