// The left column: search (live filter plus debounced full-text search),
// selection strip, Collections/Projects/Recent sections, the skill tree with
// its menus, and the footer. It holds view state only; every data change
// goes through the handlers it receives.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from 'react';
import { disabledRowSkills } from '../lib/disabledRows';
import { clampWidth, displayOrder, findCollection, groupSkills, manifestCovers, syncMarkFor, visibleSkills } from '../lib/sidebarModel';
import type {
  Collection,
  DisabledSkillInfo,
  Project,
  RecentFile,
  SearchResult,
  Skill,
  SyncConflict,
  SyncManifest,
  SyncStatus,
  ToolMeta,
  ValidationMap,
  ValidationWarning,
} from '../types';
import { CollectionsSection } from './CollectionsSection';
import { useMenuSlot } from './Menu';
import { ProjectsSection } from './ProjectsSection';
import { RecentSection } from './RecentSection';
import { RenameDialog } from './RenameDialog';
import { SearchResultsPanel } from './SearchResultsPanel';
import { SidebarFooter } from './SidebarFooter';
import { SelectionMenu, SkillMenu, ToolMenu } from './SidebarMenus';
import { SkillRow } from './SkillRow';
import { SkillTree } from './SkillTree';
import { onTreeKeyDown } from './treeKeys';
import { shownWarnings } from '../lib/warnings';
import { recall, remember } from '../lib/viewPrefs';

export const SEARCH_DEBOUNCE_MS = 300;
export const INITIAL_WIDTH = 240;
const WIDTH_KEY = 'qb.sidebarWidth';

export interface SidebarProps {
  skills: Skill[];
  tools: ToolMeta[];
  collections: Collection[];
  activePath: string | null;
  activeCollection: string | null;
  syncStatus: SyncStatus | null;
  teamManagedPaths: Set<string>;
  syncManifest: SyncManifest | null;
  syncConflicts: SyncConflict[];
  syncingPaths: Set<string>;
  flashPaths: Set<string>;
  validationWarnings: ValidationMap;
  selectedPaths: Set<string>;
  searchResults: SearchResult[];
  disabledPaths: Set<string>;
  disabledSkills: DisabledSkillInfo[];
  loading: boolean;
  projects: Project[];
  projectSkillsByPath: Record<string, Skill[]>;
  projectOverridesByPath: Record<string, Set<string>>;
  recentFiles: RecentFile[];

  onSelect: (skill: Skill) => void;
  onNew: () => void;
  onOpenSettings: () => void;
  // The footer's sync dot: the settings, scrolled to the Sync section.
  onOpenSyncSettings?: () => void;
  onOpenMarketplace: () => void;
  onOpenMCP: () => void;
  onOpenPlugins: () => void;
  onSelectCollection: (id: string | null) => void;
  onCreateCollection: (name: string) => void;
  onRenameCollection: (id: string, name: string) => void;
  onDeleteCollection: (id: string) => void;
  onRemoveFromCollection: (id: string, path: string) => void;
  onAddToCollection: (id: string, path: string) => void;
  onSyncFile: (path: string) => void;
  onStopSyncFile: (path: string) => void;
  onDuplicate: (path: string) => void;
  // Resolves to the new path once renamed and listed; rejects with the
  // reason the dialog shows.
  onRenameSkill?: (path: string, newName: string) => Promise<string>;
  onSearchSkills: (query: string) => void;
  onSelectSearchResult: (result: SearchResult) => void;
  onToggleSelect: (path: string, on: boolean) => void;
  onRangeSelect: (path: string, shown: readonly string[]) => void;
  onBulkDelete: () => void;
  onTrashRow: (path: string) => void;
  onBulkDisable: () => void;
  onClearSelection: () => void;
  onBulkAddToCollection: (id: string) => void;
  onBulkSync: () => void;
  onDisableSkill: (path: string, tool: string) => void;
  onEnableSkill: (path: string) => void;
  onDisableAllForTool: (toolId: string) => void;
  onEnableAllForTool: (toolId: string) => void;
  onAddProject: () => void;
  onRemoveProject: (id: string) => void;
  onRenameProject: (id: string, name: string) => void;
  onLoadProjectSkills: (path: string) => void;
  onToggleProjectOverride: (projectPath: string, skillPath: string, disabled: boolean) => void;
  onClearRecent: () => void;
}

const emptyState = { fontSize: 12, color: 'var(--text-3)', padding: '12px 16px' } as const;

export function Sidebar(p: SidebarProps) {
  const [searchText, setSearchText] = useState('');
  const [collapsedTools, setCollapsedTools] = useState<Record<string, boolean>>({});
  const [collapsedCats, setCollapsedCats] = useState<Record<string, boolean>>({});
  const [width, setWidth] = useState(() => {
    const stored = Number(recall(WIDTH_KEY));
    return stored > 0 ? clampWidth(stored) : INITIAL_WIDTH;
  });
  const [onlyDisabled, setOnlyDisabled] = useState(false);
  const [skillMenu, setSkillMenu, closeSkillMenu] = useMenuSlot<{ path: string; x: number; y: number }>();
  const [selectionMenu, setSelectionMenu, closeSelectionMenu] = useMenuSlot<{ x: number; y: number }>();
  const [toolMenu, setToolMenu, closeToolMenu] = useMenuSlot<{ toolId: string; x: number; y: number }>();
  const [renaming, setRenaming] = useState<string | null>(null);
  const treeBox = useRef<HTMLDivElement>(null);
  const renamedTo = useRef<string | null>(null);
  const searchTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const dragCleanup = useRef<(() => void) | null>(null);

  // The search handler may change identity between renders; the pending
  // timer must call the current one.
  const onSearchRef = useRef(p.onSearchSkills);
  onSearchRef.current = p.onSearchSkills;

  useEffect(
    () => () => {
      if (searchTimer.current) clearTimeout(searchTimer.current);
      dragCleanup.current?.();
    },
    [],
  );

  const onSearchChange = (text: string) => {
    setSearchText(text);
    if (searchTimer.current) clearTimeout(searchTimer.current);
    searchTimer.current = null;
    const query = text.trim();
    if (query !== '') {
      searchTimer.current = setTimeout(() => {
        searchTimer.current = null;
        onSearchRef.current(query);
      }, SEARCH_DEBOUNCE_MS);
    }
  };

  // Disabled files stay in their tool's group as dimmed rows.
  const disabledRows = useMemo(() => disabledRowSkills(p.disabledSkills ?? [], p.skills), [p.disabledSkills, p.skills]);
  const disabledRowPaths = useMemo(() => new Set(disabledRows.map((s) => s.path)), [disabledRows]);
  const showOnlyDisabled = onlyDisabled && disabledRows.length > 0;
  const rows = useMemo(
    () => (showOnlyDisabled ? disabledRows : [...p.skills, ...disabledRows]),
    [showOnlyDisabled, disabledRows, p.skills],
  );
  const visible = useMemo(
    () => visibleSkills(rows, p.collections, p.activeCollection, searchText),
    [rows, p.collections, p.activeCollection, searchText],
  );
  const groups = useMemo(() => groupSkills(visible, p.tools), [visible, p.tools]);
  // Worked out once per list, so that memoised rows see the same arrays.
  const warningsByPath = useMemo(() => {
    const m = new Map<string, ValidationWarning[]>();
    for (const s of p.skills) {
      const w = p.validationWarnings[s.path];
      if (w && w.length > 0) m.set(s.path, shownWarnings(s, w));
    }
    return m;
  }, [p.skills, p.validationWarnings]);
  const shown = useMemo(
    () => displayOrder(groups, collapsedTools, collapsedCats).filter((path) => !disabledRowPaths.has(path)),
    [groups, collapsedTools, collapsedCats, disabledRowPaths],
  );
  const activeCol = findCollection(p.collections, p.activeCollection);
  const activeMembers = useMemo(() => new Set(activeCol?.skillPaths ?? []), [activeCol]);
  const syncRunning = p.syncStatus?.running === true;

  const startResize = useCallback(
    (e: ReactMouseEvent) => {
      e.preventDefault();
      const startX = e.clientX;
      const startWidth = width;
      const body = document.body.style;
      const prevCursor = body.cursor;
      const prevSelect = body.userSelect;
      body.cursor = 'col-resize';
      body.userSelect = 'none';
      const move = (ev: MouseEvent) => setWidth(clampWidth(startWidth + ev.clientX - startX));
      const up = (ev?: MouseEvent) => {
        if (ev) remember(WIDTH_KEY, String(clampWidth(startWidth + ev.clientX - startX)));
        document.removeEventListener('mousemove', move);
        document.removeEventListener('mouseup', up);
        body.cursor = prevCursor;
        body.userSelect = prevSelect;
        dragCleanup.current = null;
      };
      document.addEventListener('mousemove', move);
      document.addEventListener('mouseup', up);
      dragCleanup.current = up;
    },
    [width],
  );

  const renderRow = (skill: Skill) => {
    const member = activeCol !== undefined && activeMembers.has(skill.path);
    const entry = disabledRowPaths.has(skill.path);
    return (
      <SkillRow
        key={skill.path}
        skill={skill}
        tools={p.tools}
        active={skill.path === p.activePath}
        selected={p.selectedPaths.has(skill.path)}
        flashing={p.flashPaths.has(skill.path)}
        disabled={entry || p.disabledPaths.has(skill.path)}
        disabledEntry={entry}
        onEnable={p.onEnableSkill}
        teamManaged={p.teamManagedPaths.has(skill.path)}
        syncMark={syncMarkFor(skill.path, p.syncingPaths, p.syncConflicts, p.syncManifest)}
        warnings={warningsByPath.get(skill.path)}
        onRemoveFromCollection={member && activeCol ? (path) => p.onRemoveFromCollection(activeCol.id, path) : undefined}
        onSelect={p.onSelect}
        onToggleSelect={p.onToggleSelect}
        onRangeSelect={onRangeSelect}
        onContextMenu={(path, x, y) => setSkillMenu({ path, x, y })}
      />
    );
  };

  const onRangeSelect = (path: string) => p.onRangeSelect(path, shown);

  let tree: ReactNode;
  if (p.loading && p.skills.length === 0) {
    tree = (
      <div data-testid="tree-empty" style={emptyState}>
        Scanning...
      </div>
    );
  } else if (groups.length === 0) {
    const text = searchText.trim() !== '' ? 'No matches' : activeCol ? 'No skills in this collection' : 'No skills found';
    tree = (
      <div data-testid="tree-empty" style={emptyState}>
        {text}
      </div>
    );
  } else {
    tree = (
      <SkillTree
        groups={groups}
        collapsedTools={collapsedTools}
        collapsedCats={collapsedCats}
        onToggleTool={(id) => setCollapsedTools((c) => ({ ...c, [id]: !c[id] }))}
        onToggleCategory={(key) => setCollapsedCats((c) => ({ ...c, [key]: !c[key] }))}
        onToolMenu={(toolId, x, y) => setToolMenu({ toolId, x, y })}
        renderRow={renderRow}
      />
    );
  }

  return (
    <div
      data-testid="sidebar"
      style={{
        width: clampWidth(width),
        flexShrink: 0,
        height: '100%',
        background: 'var(--bg-2)',
        borderRight: '1px solid var(--border)',
        display: 'flex',
        flexDirection: 'column',
        position: 'relative',
      }}
    >
      <div style={{ padding: 8, flexShrink: 0 }}>
        <input
          data-testid="sidebar-search"
          type="text"
          placeholder="Search skills..."
          value={searchText}
          onChange={(e) => onSearchChange(e.target.value)}
          style={{
            width: '100%',
            background: 'var(--bg-3)',
            border: '1px solid var(--border)',
            borderRadius: 'var(--radius)',
            color: 'var(--text)',
            fontSize: 12,
            padding: '5px 8px',
            outline: 'none',
            fontFamily: 'inherit',
          }}
        />
      </div>
      {searchText.trim() !== '' && p.searchResults.length > 0 && (
        <SearchResultsPanel results={p.searchResults} onSelect={p.onSelectSearchResult} />
      )}
      {disabledRows.length > 0 && (
        <div style={{ display: 'flex', gap: 6, padding: '0 8px 6px', flexShrink: 0 }}>
          <button
            data-testid="filter-disabled"
            aria-pressed={showOnlyDisabled}
            title={showOnlyDisabled ? 'Show all skills' : 'Show only disabled files'}
            onClick={() => setOnlyDisabled((v) => !v)}
            style={{
              background: showOnlyDisabled ? 'var(--accent-dim)' : 'none',
              border: `1px solid ${showOnlyDisabled ? 'var(--accent)' : 'var(--border-2)'}`,
              borderRadius: 10,
              color: showOnlyDisabled ? 'var(--accent)' : 'var(--text-3)',
              fontSize: 11,
              padding: '1px 8px',
              cursor: 'pointer',
              fontFamily: 'inherit',
            }}
          >
            Disabled {disabledRows.length}
          </button>
        </div>
      )}
      {p.selectedPaths.size > 0 && (
        <div
          data-testid="selection-strip"
          style={{
            display: 'flex',
            alignItems: 'center',
            padding: '4px 12px',
            background: 'var(--accent-dim)',
            color: 'var(--accent)',
            fontSize: 12,
            flexShrink: 0,
          }}
        >
          <span style={{ flex: 1 }}>{p.selectedPaths.size} selected</span>
          <button
            data-testid="selection-actions"
            data-menu-opener=""
            onClick={(e) => {
              closeSkillMenu();
              closeToolMenu();
              setSelectionMenu({ x: e.clientX, y: e.clientY });
            }}
            style={{
              background: 'none',
              border: '1px solid var(--accent)',
              borderRadius: 4,
              color: 'var(--accent)',
              fontSize: 11,
              padding: '1px 8px',
              cursor: 'pointer',
              fontFamily: 'inherit',
            }}
          >
            Actions
          </button>
        </div>
      )}
      {/* One tree for the whole column: collections, projects, recent files
          and the tools' files are walked by the same keys. */}
      <div
        data-testid="sidebar-tree"
        role="tree"
        aria-label="Sidebar"
        aria-multiselectable="true"
        style={{ flex: 1, overflowY: 'auto', overflowX: 'hidden' }}
        onKeyDown={(e) =>
          onTreeKeyDown(e, {
            onTrash: p.onTrashRow,
            onRename: p.onRenameSkill ? setRenaming : undefined,
            onEscape: () => {
              closeSkillMenu();
              closeSelectionMenu();
              closeToolMenu();
              p.onClearSelection();
            },
          })
        }
      >
        <CollectionsSection
          collections={p.collections}
          activeCollection={p.activeCollection}
          onSelectCollection={p.onSelectCollection}
          onCreateCollection={p.onCreateCollection}
          onRenameCollection={p.onRenameCollection}
          onDeleteCollection={p.onDeleteCollection}
        />
        <ProjectsSection
          skills={p.skills}
          projects={p.projects}
          projectSkillsByPath={p.projectSkillsByPath}
          projectOverridesByPath={p.projectOverridesByPath}
          onSelect={p.onSelect}
          onAddProject={p.onAddProject}
          onRemoveProject={p.onRemoveProject}
          onRenameProject={p.onRenameProject}
          onLoadProjectSkills={p.onLoadProjectSkills}
          onToggleProjectOverride={p.onToggleProjectOverride}
        />
        <RecentSection recentFiles={p.recentFiles} skills={p.skills} onSelect={p.onSelect} onClearRecent={p.onClearRecent} />
        <div ref={treeBox}>{tree}</div>
      </div>
      <SidebarFooter
        syncStatus={p.syncStatus}
        onNew={p.onNew}
        onOpenMarketplace={p.onOpenMarketplace}
        onOpenMCP={p.onOpenMCP}
        onOpenPlugins={p.onOpenPlugins}
        onOpenSettings={p.onOpenSettings}
        onOpenSyncSettings={p.onOpenSyncSettings ?? p.onOpenSettings}
      />
      <div
        data-testid="sidebar-resize"
        onMouseDown={startResize}
        style={{ position: 'absolute', top: 0, right: -3, width: 6, height: '100%', cursor: 'col-resize', zIndex: 5 }}
      />
      {skillMenu && (
        <SkillMenu
          pos={skillMenu}
          path={skillMenu.path}
          disabled={p.disabledPaths.has(skillMenu.path)}
          syncRunning={syncRunning}
          synced={manifestCovers(p.syncManifest, skillMenu.path)}
          collections={p.collections}
          onClose={closeSkillMenu}
          entryOnly={disabledRowPaths.has(skillMenu.path)}
          onTrash={p.onTrashRow}
          onDuplicate={p.onDuplicate}
          onRename={p.onRenameSkill ? setRenaming : undefined}
          onEnable={p.onEnableSkill}
          onDisable={(path) => {
            // The skill may have vanished since the menu opened.
            const s = p.skills.find((x) => x.path === path);
            if (s) p.onDisableSkill(path, s.tool);
          }}
          onSyncFile={p.onSyncFile}
          onStopSyncFile={p.onStopSyncFile}
          onAddToCollection={p.onAddToCollection}
        />
      )}
      {renaming && p.onRenameSkill && (
        <RenameDialog
          path={renaming}
          onClose={() => {
            const target = renamedTo.current ?? renaming;
            renamedTo.current = null;
            setRenaming(null);
            // Back to the tree for the next key, on the renamed row.
            requestAnimationFrame(() => {
              const rows = treeBox.current?.querySelectorAll<HTMLElement>('[role="treeitem"][data-path]') ?? [];
              [...rows].find((r) => r.dataset.path === target)?.focus();
            });
          }}
          onRename={async (path, name) => {
            renamedTo.current = (await p.onRenameSkill?.(path, name)) ?? null;
          }}
        />
      )}
      {selectionMenu && p.selectedPaths.size > 0 && (
        <SelectionMenu
          pos={selectionMenu}
          count={p.selectedPaths.size}
          syncRunning={syncRunning}
          collections={p.collections}
          onClose={closeSelectionMenu}
          onBulkDelete={p.onBulkDelete}
          onBulkDisable={p.onBulkDisable}
          onBulkSync={p.onBulkSync}
          onBulkAddToCollection={p.onBulkAddToCollection}
        />
      )}
      {toolMenu && (
        <ToolMenu
          pos={toolMenu}
          toolId={toolMenu.toolId}
          canDisable={p.skills.some((s) => s.tool === toolMenu.toolId && !p.disabledPaths.has(s.path))}
          canEnable={(p.disabledSkills ?? []).some((d) => d.tool === toolMenu.toolId)}
          onClose={closeToolMenu}
          onDisableAll={p.onDisableAllForTool}
          onEnableAll={p.onEnableAllForTool}
        />
      )}
    </div>
  );
}
