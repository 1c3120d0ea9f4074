// The left column: search (live filter plus debounced full-text search),
// selection strip, Collections/Projects/Recent sections, the skill tree with
// its menus, and the footer. It holds view state only; every data change
// goes through the handlers of the groups it receives (see sidebarProps).
import { useRef, useState, type ReactNode } from 'react';
import { manifestCovers, syncMarkFor } from '../lib/sidebarModel';
import type { Skill } from '../types';
import { CollectionsSection } from './CollectionsSection';
import { DisabledFilter } from './DisabledFilter';
import { useMenuSlot } from './Menu';
import { ProjectsSection } from './ProjectsSection';
import { RecentSection } from './RecentSection';
import { RenameDialog } from './RenameDialog';
import { SearchResultsPanel } from './SearchResultsPanel';
import { SelectionStrip } from './SelectionStrip';
import { SidebarFooter } from './SidebarFooter';
import { SelectionMenu, SkillMenu, ToolMenu } from './SidebarMenus';
import type { SidebarProps } from './sidebarProps';
import { SkillRow } from './SkillRow';
import { SkillTree, type RowPlace, type SkillTreeHandle } from './SkillTree';
import { onTreeKeyDown } from './treeKeys';
import { useDebouncedSearch } from './useDebouncedSearch';
import { useSidebarRows } from './useSidebarRows';
import { useSidebarWidth } from './useSidebarWidth';

export type { SidebarProps } from './sidebarProps';

const emptyState = { fontSize: 12, color: 'var(--text-3)', padding: '12px 16px' } as const;

const searchBox = {
  width: '100%',
  background: 'var(--bg-3)',
  border: '1px solid var(--border)',
  borderRadius: 'var(--radius)',
  color: 'var(--text)',
  fontSize: 12,
  padding: '5px 8px',
  outline: 'none',
  fontFamily: 'inherit',
} as const;

export function Sidebar(p: SidebarProps) {
  const { library, nav, files, selection, bulk, collections, disabled, projects, sync } = p;
  const { skills, tools } = library;
  const [searchText, onSearchChange] = useDebouncedSearch(p.search.onSearchSkills);
  const [collapsedTools, setCollapsedTools] = useState<Record<string, boolean>>({});
  const [collapsedCats, setCollapsedCats] = useState<Record<string, boolean>>({});
  const { width, startResize } = useSidebarWidth();
  const [onlyDisabled, setOnlyDisabled] = useState(false);
  const [skillMenu, setSkillMenu, closeSkillMenu] = useMenuSlot<{ path: string; x: number; y: number }>();
  const [selectionMenu, setSelectionMenu, closeSelectionMenu] = useMenuSlot<{ x: number; y: number }>();
  const [toolMenu, setToolMenu, closeToolMenu] = useMenuSlot<{ toolId: string; x: number; y: number }>();
  const [renaming, setRenaming] = useState<string | null>(null);
  const skillTree = useRef<SkillTreeHandle>(null);
  const renamedTo = useRef<string | null>(null);

  // Disabled files stay in their tool's group as dimmed rows.
  const { disabledCount, disabledRowPaths, showOnlyDisabled, groups, warningsByPath, shown, activeCol, activeMembers } = useSidebarRows({
    library,
    collections,
    disabled,
    searchText,
    onlyDisabled,
    collapsedTools,
    collapsedCats,
  });
  const syncRunning = sync.syncStatus?.running === true;
  const selectedCount = selection.selectedPaths.size;

  const renderRow = (skill: Skill, place: RowPlace) => {
    const member = activeCol !== undefined && activeMembers.has(skill.path);
    const entry = disabledRowPaths.has(skill.path);
    return (
      <SkillRow
        key={skill.path}
        skill={skill}
        setSize={place.setSize}
        posInSet={place.posInSet}
        tools={tools}
        active={skill.path === nav.activePath}
        selected={selection.selectedPaths.has(skill.path)}
        flashing={sync.flashPaths.has(skill.path)}
        disabled={entry || disabled.disabledPaths.has(skill.path)}
        disabledEntry={entry}
        onEnable={disabled.onEnableSkill}
        teamManaged={p.team.teamManagedPaths.has(skill.path)}
        syncMark={syncMarkFor(skill.path, sync.syncingPaths, sync.syncConflicts, sync.syncManifest)}
        warnings={warningsByPath.get(skill.path)}
        onRemoveFromCollection={member && activeCol ? (path) => collections.onRemoveFromCollection(activeCol.id, path) : undefined}
        onSelect={files.onSelect}
        onToggleSelect={selection.onToggleSelect}
        onRangeSelect={onRangeSelect}
        onContextMenu={(path, x, y) => setSkillMenu({ path, x, y })}
      />
    );
  };

  const onRangeSelect = (path: string) => selection.onRangeSelect(path, shown);

  let tree: ReactNode;
  if (library.loading && skills.length === 0) {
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
        ref={skillTree}
        activePath={nav.activePath}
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
        width,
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
          style={searchBox}
        />
      </div>
      {searchText.trim() !== '' && p.search.searchResults.length > 0 && (
        <SearchResultsPanel results={p.search.searchResults} onSelect={files.onSelectSearchResult} />
      )}
      {disabledCount > 0 && (
        <DisabledFilter count={disabledCount} pressed={showOnlyDisabled} onToggle={() => setOnlyDisabled((v) => !v)} />
      )}
      {selectedCount > 0 && (
        <SelectionStrip
          count={selectedCount}
          onActions={(x, y) => {
            closeSkillMenu();
            closeToolMenu();
            setSelectionMenu({ x, y });
          }}
        />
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
          onTreeKeyDown(
            e,
            {
            onTrash: bulk.onTrashRow,
            onRename: files.onRenameSkill ? setRenaming : undefined,
            onEscape: () => {
              closeSkillMenu();
              closeSelectionMenu();
              closeToolMenu();
              selection.onClearSelection();
            },
            },
            skillTree.current ?? undefined,
          )
        }
      >
        <CollectionsSection
          collections={collections.collections}
          activeCollection={collections.activeCollection}
          onSelectCollection={collections.onSelectCollection}
          onCreateCollection={collections.onCreateCollection}
          onRenameCollection={collections.onRenameCollection}
          onDeleteCollection={collections.onDeleteCollection}
        />
        <ProjectsSection
          skills={skills}
          projects={projects.projects}
          projectSkillsByPath={projects.projectSkillsByPath}
          projectOverridesByPath={projects.projectOverridesByPath}
          onSelect={files.onSelect}
          onAddProject={projects.onAddProject}
          onRemoveProject={projects.onRemoveProject}
          onRenameProject={projects.onRenameProject}
          onLoadProjectSkills={projects.onLoadProjectSkills}
          onToggleProjectOverride={projects.onToggleProjectOverride}
        />
        <RecentSection recentFiles={p.recent.recentFiles} skills={skills} onSelect={files.onSelect} onClearRecent={p.recent.onClearRecent} />
        {tree}
      </div>
      <SidebarFooter
        syncStatus={sync.syncStatus}
        onNew={nav.onNew}
        onOpenMarketplace={nav.onOpenMarketplace}
        onOpenMCP={nav.onOpenMCP}
        onOpenPlugins={nav.onOpenPlugins}
        onOpenSettings={nav.onOpenSettings}
        onOpenSyncSettings={nav.onOpenSyncSettings ?? nav.onOpenSettings}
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
          disabled={disabled.disabledPaths.has(skillMenu.path)}
          syncRunning={syncRunning}
          synced={manifestCovers(sync.syncManifest, skillMenu.path)}
          collections={collections.collections}
          onClose={closeSkillMenu}
          entryOnly={disabledRowPaths.has(skillMenu.path)}
          onTrash={bulk.onTrashRow}
          onDuplicate={files.onDuplicate}
          onRename={files.onRenameSkill ? setRenaming : undefined}
          onEnable={disabled.onEnableSkill}
          onDisable={(path) => {
            // The skill may have vanished since the menu opened.
            const s = skills.find((x) => x.path === path);
            if (s) disabled.onDisableSkill(path, s.tool);
          }}
          onSyncFile={sync.onSyncFile}
          onStopSyncFile={sync.onStopSyncFile}
          onAddToCollection={collections.onAddToCollection}
        />
      )}
      {renaming && files.onRenameSkill && (
        <RenameDialog
          path={renaming}
          onClose={() => {
            const target = renamedTo.current ?? renaming;
            renamedTo.current = null;
            setRenaming(null);
            // Back to the tree for the next key, on the renamed row.
            requestAnimationFrame(() => skillTree.current?.focusPath(target));
          }}
          onRename={async (path, name) => {
            renamedTo.current = (await files.onRenameSkill?.(path, name)) ?? null;
          }}
        />
      )}
      {selectionMenu && selectedCount > 0 && (
        <SelectionMenu
          pos={selectionMenu}
          count={selectedCount}
          syncRunning={syncRunning}
          collections={collections.collections}
          onClose={closeSelectionMenu}
          onBulkDelete={bulk.onBulkDelete}
          onBulkDisable={bulk.onBulkDisable}
          onBulkSync={bulk.onBulkSync}
          onBulkAddToCollection={bulk.onBulkAddToCollection}
        />
      )}
      {toolMenu && (
        <ToolMenu
          pos={toolMenu}
          toolId={toolMenu.toolId}
          canDisable={skills.some((s) => s.tool === toolMenu.toolId && !disabled.disabledPaths.has(s.path))}
          canEnable={(disabled.disabledSkills ?? []).some((d) => d.tool === toolMenu.toolId)}
          onClose={closeToolMenu}
          onDisableAll={disabled.onDisableAllForTool}
          onEnableAll={disabled.onEnableAllForTool}
        />
      )}
    </div>
  );
}
