// The sidebar's context menus: for one skill, for the multi-selection and
// for a whole tool. Choosing an item closes the menu before acting.
import { counted } from '../lib/format';
import type { Collection } from '../types';
import { Menu, MenuHeading, MenuItem, MenuSeparator, type MenuPos } from './Menu';
import { Glyph } from './Glyph';

interface SkillMenuProps {
  pos: MenuPos;
  path: string;
  disabled: boolean;
  syncRunning: boolean;
  synced: boolean;
  collections: Collection[];
  onClose: () => void;
  // The row stands for a disabled file: only "Enable" applies.
  entryOnly?: boolean;
  onTrash?: (path: string) => void;
  onDuplicate: (path: string) => void;
  onRename?: (path: string) => void;
  onEnable: (path: string) => void;
  onDisable: (path: string) => void;
  onSyncFile: (path: string) => void;
  onStopSyncFile: (path: string) => void;
  onAddToCollection: (id: string, path: string) => void;
}

export function SkillMenu(p: SkillMenuProps) {
  const act = (fn: () => void) => () => {
    p.onClose();
    fn();
  };
  if (p.entryOnly) {
    return (
      <Menu pos={p.pos} minWidth={160} maxHeight={300} testId="skill-menu">
        <MenuItem onSelect={act(() => p.onEnable(p.path))}>Enable</MenuItem>
      </Menu>
    );
  }
  return (
    <Menu pos={p.pos} minWidth={160} maxHeight={300} testId="skill-menu">
      <MenuItem onSelect={act(() => p.onDuplicate(p.path))}>Duplicate</MenuItem>
      {p.onRename && !p.disabled && (
        <MenuItem onSelect={act(() => p.onRename?.(p.path))} hint="F2">
          Rename...
        </MenuItem>
      )}
      {p.disabled ? (
        <MenuItem onSelect={act(() => p.onEnable(p.path))}>Enable</MenuItem>
      ) : (
        <MenuItem onSelect={act(() => p.onDisable(p.path))}>Disable</MenuItem>
      )}
      {p.onTrash && !p.disabled && (
        <MenuItem color="var(--red)" onSelect={act(() => p.onTrash?.(p.path))}>
          Move to Trash
        </MenuItem>
      )}
      <MenuSeparator />
      {p.syncRunning && (
        <>
          {p.synced ? (
            <MenuItem onSelect={act(() => p.onStopSyncFile(p.path))}>Stop syncing this file</MenuItem>
          ) : (
            <MenuItem onSelect={act(() => p.onSyncFile(p.path))}>Sync this file</MenuItem>
          )}
          <MenuSeparator />
        </>
      )}
      <MenuHeading>Add to collection</MenuHeading>
      {p.collections.length === 0 ? (
        <MenuItem disabled>No collections yet</MenuItem>
      ) : (
        p.collections.map((c) => {
          const member = (c.skillPaths ?? []).includes(p.path);
          return member ? (
            <MenuItem key={c.id} disabled>
              <Glyph name="check" size={11} /> {c.name}
            </MenuItem>
          ) : (
            <MenuItem key={c.id} onSelect={act(() => p.onAddToCollection(c.id, p.path))}>
              {c.name}
            </MenuItem>
          );
        })
      )}
    </Menu>
  );
}

interface SelectionMenuProps {
  pos: MenuPos;
  count: number;
  syncRunning: boolean;
  collections: Collection[];
  onClose: () => void;
  onBulkDelete: () => void;
  onBulkDisable?: () => void;
  onBulkSync: () => void;
  onBulkAddToCollection: (id: string) => void;
}

export function SelectionMenu(p: SelectionMenuProps) {
  const act = (fn: () => void) => () => {
    p.onClose();
    fn();
  };
  return (
    <Menu pos={p.pos} minWidth={180} maxHeight={300} testId="selection-menu">
      <MenuItem color="var(--red)" onSelect={act(p.onBulkDelete)}>
        {`Move ${counted(p.count, 'skill')} to Trash`}
      </MenuItem>
      {p.onBulkDisable && <MenuItem onSelect={act(p.onBulkDisable)}>{`Disable ${counted(p.count, 'skill')}`}</MenuItem>}
      {p.syncRunning && <MenuItem onSelect={act(p.onBulkSync)}>{`Sync ${counted(p.count, 'file')}`}</MenuItem>}
      {p.collections.length > 0 && (
        <>
          <MenuSeparator />
          <MenuHeading>Add {p.count} to collection</MenuHeading>
          {p.collections.map((c) => (
            <MenuItem key={c.id} onSelect={act(() => p.onBulkAddToCollection(c.id))}>
              {c.name}
            </MenuItem>
          ))}
        </>
      )}
    </Menu>
  );
}

interface ToolMenuProps {
  pos: MenuPos;
  toolId: string;
  canDisable?: boolean;
  canEnable?: boolean;
  onClose: () => void;
  onDisableAll: (toolId: string) => void;
  onEnableAll: (toolId: string) => void;
}

export function ToolMenu(p: ToolMenuProps) {
  return (
    <Menu pos={p.pos} minWidth={180} testId="tool-menu">
      <MenuItem
        disabled={p.canDisable === false}
        onSelect={() => {
          p.onClose();
          p.onDisableAll(p.toolId);
        }}
      >
        Disable all for tool
      </MenuItem>
      <MenuItem
        disabled={p.canEnable === false}
        onSelect={() => {
          p.onClose();
          p.onEnableAll(p.toolId);
        }}
      >
        Enable all for tool
      </MenuItem>
    </Menu>
  );
}
