// The tool groups of the sidebar: one group per tool with visible skills
// (most skills first), one sub-group per kind, each collapsible. A home can
// hold thousands of files, so only the rows in view (and a few around them)
// are drawn, at fixed heights inside a box as tall as the whole list; the
// keyboard walk reaches the others through the handle (see treeKeys).
import {
  defaultRangeExtractor,
  observeElementRect,
  useVirtualizer,
  type Range,
  type Rect,
  type Virtualizer,
} from '@tanstack/react-virtual';
import {
  Fragment,
  forwardRef,
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from 'react';
import { flushSync } from 'react-dom';
import type { ToolGroup } from '../lib/sidebarModel';
import { treeHeight, treeRows, type CategoryRow, type ToolRow, type TreeRow } from '../lib/treeRows';
import type { Skill } from '../types';
import { Glyph } from './Glyph';
import { Chevron } from './SectionHeader';
import '../styles/sidebar.css';

// Rows drawn beyond each edge of the view, so a fast scroll shows no gap;
// until the list is first scrolled only a few, so that the first frame
// draws little more than what is seen.
const OVERSCAN = 20;
const FIRST_OVERSCAN = 2;
// The view's height while it has none to measure (hidden, or no layout).
const FALLBACK_HEIGHT = 1000;

export interface RowPlace {
  setSize: number;
  posInSet: number;
}

// What the keyboard walk needs from a list whose rows are not all drawn.
export interface SkillTreeHandle {
  host: HTMLElement | null;
  count: number;
  // Index of the row drawn as `el` (or holding it), -1 when none.
  indexOf(el: HTMLElement): number;
  level(index: number): number;
  // Draws the row if needed, scrolls it into view and focuses it.
  focus(index: number): void;
  focusPath(path: string): void;
}

interface Props {
  groups: ToolGroup[];
  collapsedTools: Record<string, boolean>;
  collapsedCats: Record<string, boolean>;
  onToggleTool: (toolId: string) => void;
  onToggleCategory: (key: string) => void;
  onToolMenu: (toolId: string, x: number, y: number) => void;
  renderRow: (skill: Skill, place: RowPlace) => ReactNode;
  // The file shown in the editor: brought into view when it changes.
  activePath?: string | null;
}

function observeRect(instance: Virtualizer<HTMLElement, Element>, cb: (rect: Rect) => void) {
  return observeElementRect<HTMLElement>(instance, (r) => cb(r.height > 0 ? r : { width: r.width, height: FALLBACK_HEIGHT }));
}

// The list's distance from the top of the scrolled content (layout offsets,
// which the scroll position does not change).
function offsetIn(list: HTMLElement, scroller: HTMLElement): number {
  return list.offsetParent === scroller ? list.offsetTop : list.offsetTop - scroller.offsetTop;
}

// The list is scrolled by the tree that holds it (the sidebar's whole
// column). Found from the list's own node, which is in the document by the
// list's first layout effect, while a ref on the holder is attached only
// after its children's effects: the first commit measures the scroller
// without a second render of the sidebar.
function scrollerOf(list: HTMLElement | null): HTMLElement | null {
  return list?.closest<HTMLElement>('[role="tree"]') ?? null;
}

export const SkillTree = forwardRef<SkillTreeHandle, Props>(function SkillTree(p, ref) {
  const { groups, collapsedTools, collapsedCats } = p;
  const rows = useMemo(() => treeRows(groups, collapsedTools, collapsedCats), [groups, collapsedTools, collapsedCats]);
  const indexByKey = useMemo(() => new Map(rows.map((r, i) => [r.key, i])), [rows]);
  const listRef = useRef<HTMLDivElement>(null);
  const [scrollMargin, setScrollMargin] = useState(0);
  // The focused row stays drawn while it is scrolled out of view, so the
  // keyboard walk goes on from it.
  const [pinned, setPinned] = useState<string | null>(null);
  const pinnedIndex = pinned === null ? undefined : indexByKey.get(pinned);

  const [overscan, setOverscan] = useState(FIRST_OVERSCAN);
  useEffect(() => {
    const scroller = scrollerOf(listRef.current);
    if (!scroller || overscan === OVERSCAN) return;
    const widen = () => setOverscan(OVERSCAN);
    scroller.addEventListener('scroll', widen, { passive: true });
    return () => scroller.removeEventListener('scroll', widen);
  }, [overscan]);

  const getItemKey = useCallback((i: number) => rows[i].key, [rows]);
  const estimateSize = useCallback((i: number) => rows[i].height, [rows]);
  const rangeExtractor = useCallback(
    (range: Range) => {
      const base = defaultRangeExtractor(range);
      if (pinnedIndex === undefined || base.includes(pinnedIndex)) return base;
      return [...base, pinnedIndex].sort((a, b) => a - b);
    },
    [pinnedIndex],
  );
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollerOf(listRef.current),
    estimateSize,
    getItemKey,
    overscan,
    scrollMargin,
    rangeExtractor,
    observeElementRect: observeRect,
    initialRect: { width: 0, height: FALLBACK_HEIGHT },
  });

  // The sections above the list (collections, projects, recent files) grow
  // and shrink; the list's offset follows them.
  useLayoutEffect(() => {
    const list = listRef.current;
    const scroller = scrollerOf(list);
    if (!list || !scroller) return;
    const update = () => setScrollMargin(offsetIn(list, scroller));
    update();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(update);
    for (let n: Element | null = list; n && n !== scroller; n = n.parentElement)
      for (let s = n.previousElementSibling; s; s = s.previousElementSibling) ro.observe(s);
    return () => ro.disconnect();
  }, []);

  const scrollIntoView = (i: number): void => {
    const list = listRef.current;
    const scroller = scrollerOf(list);
    const row = rows[i];
    if (!scroller || !list || !row) return;
    // Measured now: the sections above may have changed since the last frame.
    const top = offsetIn(list, scroller) + row.start;
    const bottom = top + row.height;
    const view = scroller.clientHeight || FALLBACK_HEIGHT;
    if (top < scroller.scrollTop) scroller.scrollTop = top;
    else if (bottom > scroller.scrollTop + view) scroller.scrollTop = bottom - view;
  };

  const rowElement = (i: number): HTMLElement | null =>
    listRef.current?.querySelector<HTMLElement>(`[data-index="${i}"] > [role="treeitem"]`) ?? null;

  const focusIndex = (i: number): void => {
    const row = rows[i];
    if (!row) return;
    if (!rowElement(i)) flushSync(() => setPinned(row.key));
    scrollIntoView(i);
    rowElement(i)?.focus({ preventScroll: true });
  };

  useImperativeHandle(ref, () => ({
    host: listRef.current,
    count: rows.length,
    indexOf: (el) => {
      const holder = el.closest<HTMLElement>('[data-index]');
      return holder && listRef.current?.contains(holder) ? Number(holder.dataset.index) : -1;
    },
    level: (i) => rows[i]?.level ?? 0,
    focus: focusIndex,
    focusPath: (path) => {
      const i = indexByKey.get(`s:${path}`);
      if (i !== undefined) focusIndex(i);
    },
  }));

  // A file opened from elsewhere (search results, recent files, a link) is
  // brought into view; a click on a row in view leaves the scroll alone.
  const activeIndex = p.activePath ? indexByKey.get(`s:${p.activePath}`) : undefined;
  useEffect(() => {
    if (activeIndex !== undefined) scrollIntoView(activeIndex);
    // Only a change of the file, not of the list around it, scrolls.
  }, [p.activePath]);

  const items = virtualizer.getVirtualItems();
  // Drawn rows, wrapped per tool and per kind as before, so a tool's rows
  // can still be found inside its group.
  const toolBlocks: { toolId: string; parts: { catKey: string | null; nodes: ReactNode[] }[] }[] = [];
  for (const it of items) {
    const row = rows[it.index];
    if (!row) continue;
    let block = toolBlocks[toolBlocks.length - 1];
    if (!block || block.toolId !== row.toolId) {
      block = { toolId: row.toolId, parts: [] };
      toolBlocks.push(block);
    }
    const catKey = row.kind === 'tool' ? null : row.catKey;
    let part = block.parts[block.parts.length - 1];
    if (!part || part.catKey !== catKey) {
      part = { catKey, nodes: [] };
      block.parts.push(part);
    }
    part.nodes.push(
      <div key={row.key} data-index={it.index} className="tree-row" style={{ top: row.start, height: row.height }}>
        {drawRow(row, p)}
      </div>,
    );
  }

  return (
    <div
      ref={listRef}
      data-testid="skill-tree"
      role="group"
      aria-label="Skills"
      style={{ position: 'relative', height: treeHeight(rows) }}
      onFocus={(e) => {
        const holder = (e.target as HTMLElement).closest<HTMLElement>('[data-index]');
        const row = holder ? rows[Number(holder.dataset.index)] : undefined;
        if (row && row.key !== pinned) setPinned(row.key);
      }}
    >
      {toolBlocks.map((b) => (
        <div key={b.toolId} data-testid="tool-group" data-tool={b.toolId} className="tree-group">
          {b.parts.map((part) =>
            part.catKey === null ? (
              <Fragment key="header">{part.nodes}</Fragment>
            ) : (
              <div
                key={part.catKey}
                data-testid="category-group"
                data-category={part.catKey.slice(b.toolId.length + 1)}
                className="tree-group"
              >
                {part.nodes}
              </div>
            ),
          )}
        </div>
      ))}
    </div>
  );
});

function drawRow(row: TreeRow, p: Props): ReactNode {
  if (row.kind === 'tool') return <ToolHeader row={row} p={p} />;
  if (row.kind === 'category') return <CategoryHeader row={row} p={p} />;
  return p.renderRow(row.skill, { setSize: row.setSize, posInSet: row.posInSet });
}

function ToolHeader({ row, p }: { row: ToolRow; p: Props }) {
  return (
    <div
      data-testid="tool-group-header"
      data-tool={row.toolId}
      role="treeitem"
      aria-level={1}
      aria-setsize={row.setSize}
      aria-posinset={row.posInSet}
      aria-expanded={row.expanded}
      tabIndex={-1}
      onClick={() => p.onToggleTool(row.toolId)}
      onContextMenu={(e) => {
        e.preventDefault();
        p.onToolMenu(row.toolId, e.clientX, e.clientY);
      }}
      className="tool-header"
      style={{ height: row.height }}
    >
      <span className="tool-header-dot" style={{ background: row.tool.color }} />
      <span className="tool-header-label">{row.tool.label}</span>
      <span data-testid="tool-count" className="tool-header-count">
        {row.count}
      </span>
      <Chevron collapsed={!row.expanded} />
    </div>
  );
}

function CategoryHeader({ row, p }: { row: CategoryRow; p: Props }) {
  return (
    <div
      data-testid="category-header"
      role="treeitem"
      aria-level={2}
      aria-setsize={row.setSize}
      aria-posinset={row.posInSet}
      aria-expanded={row.expanded}
      tabIndex={-1}
      onClick={() => p.onToggleCategory(row.catKey)}
      className="category-header"
      style={{ height: row.height }}
    >
      <Glyph name={row.category.id} size={11} />
      <span className="category-header-label">{row.category.label}</span>
      <span className="category-header-count">{row.count}</span>
      <Chevron collapsed={!row.expanded} size={8} />
    </div>
  );
}
