// Keyboard walk of the sidebar tree (collections, projects, recent files and
// the tools' files), over the items as they are on screen
// (`role="treeitem"` in document order): arrows move, Right/Left open and
// close groups, Enter or Space acts like a click, F2 renames the row's file,
// Delete asks to move the row to the trash, Escape closes menus and clears
// the selection. The tools' list draws only the rows in view; it takes part
// through its handle, by row index, so the walk reaches rows not drawn.
import type { KeyboardEvent as ReactKeyboardEvent } from 'react';

export interface TreeKeyActions {
  onTrash: (path: string) => void;
  onRename?: (path: string) => void;
  onEscape: () => void;
}

// A list inside the tree whose rows are not all in the document.
export interface VirtualRows {
  host: HTMLElement | null;
  count: number;
  indexOf(el: HTMLElement): number;
  level(index: number): number;
  focus(index: number): void;
}

// One place in the walk: an item in the document or a row of the list.
type Slot = HTMLElement | number;

function slots(tree: HTMLElement, list: VirtualRows | undefined): Slot[] {
  const all = [...tree.querySelectorAll<HTMLElement>('[role="treeitem"]')];
  const host = list?.host;
  if (!list || !host || !tree.contains(host)) return all;
  const outside = all.filter((el) => !host.contains(el));
  const before = outside.filter((el) => host.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING);
  const after = outside.slice(before.length);
  return [...before, ...Array.from({ length: list.count }, (_, k) => k), ...after];
}

function focusElement(el: HTMLElement | undefined): void {
  if (!el) return;
  el.focus();
  el.scrollIntoView?.({ block: 'nearest' });
}

// Trash and rename act on the file rows of the tools and of a project's own
// files; a disabled row has no file at its path.
const FILE_ROWS = new Set(['skill-row', 'project-local-skill']);

function fileRowPath(item: HTMLElement | null): string | undefined {
  if (!item || !FILE_ROWS.has(item.dataset.testid ?? '') || item.dataset.disabled !== undefined) return undefined;
  return item.dataset.path;
}

export function onTreeKeyDown(e: ReactKeyboardEvent<HTMLElement>, a: TreeKeyActions, list?: VirtualRows): void {
  const tree = e.currentTarget;
  const all = slots(tree, list);
  const current = e.target instanceof HTMLElement ? e.target.closest<HTMLElement>('[role="treeitem"]') : null;
  const inList = current && list?.host?.contains(current) ? list.indexOf(current) : -1;
  const i = current ? all.indexOf(inList >= 0 ? inList : current) : -1;
  const focusItem = (s: Slot | undefined): void => {
    if (typeof s === 'number') list?.focus(s);
    else focusElement(s);
  };
  const levelOf = (s: Slot): number => (typeof s === 'number' ? (list?.level(s) ?? 0) : Number(s.getAttribute('aria-level')));
  const expanded = current?.getAttribute('aria-expanded');
  const level = Number(current?.getAttribute('aria-level') ?? 0);
  let handled = true;
  switch (e.key) {
    case 'ArrowDown':
      focusItem(all[Math.min(all.length - 1, i + 1)]);
      break;
    case 'ArrowUp':
      focusItem(all[Math.max(0, i - 1)]);
      break;
    case 'Home':
      focusItem(all[0]);
      break;
    case 'End':
      focusItem(all[all.length - 1]);
      break;
    case 'ArrowRight':
      if (expanded === 'false') current?.click();
      else if (expanded === 'true') focusItem(all[i + 1]);
      else handled = false;
      break;
    case 'ArrowLeft':
      if (expanded === 'true') {
        current?.click();
      } else if (level > 1) {
        // To the group that holds this item.
        for (let k = i - 1; k >= 0; k--) {
          if (levelOf(all[k]) < level) {
            focusItem(all[k]);
            break;
          }
        }
      } else handled = false;
      break;
    case 'Enter':
    case ' ':
      if (current) current.click();
      else handled = false;
      break;
    case 'Delete': {
      const path = fileRowPath(current);
      if (path) a.onTrash(path);
      else handled = false;
      break;
    }
    case 'F2': {
      const path = fileRowPath(current);
      if (path && a.onRename) a.onRename(path);
      else handled = false;
      break;
    }
    case 'Escape':
      a.onEscape();
      handled = false; // the window's own Escape handling still runs
      break;
    default:
      handled = false;
  }
  if (handled) e.preventDefault();
}
