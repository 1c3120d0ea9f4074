// Sidebar props for component tests: empty lists, every handler a mock.
// Overrides are given by field name and land in the group that holds it.
import { vi } from 'vitest';
import type { SidebarProps } from '../../src/components/sidebarProps';
import { TOOLS } from './fakeBackend';

type Groups = SidebarProps;
type Flat = { [G in keyof Groups]: Groups[G] }[keyof Groups];
type UnionToIntersection<U> = (U extends unknown ? (k: U) => void : never) extends (k: infer I) => void ? I : never;
export type SidebarFields = UnionToIntersection<Flat>;

export function sidebarProps(over: Partial<SidebarFields> = {}): SidebarProps {
  const fn = () => vi.fn();
  const groups: SidebarProps = {
    library: { skills: [], tools: TOOLS, loading: false, validationWarnings: {} },
    nav: {
      activePath: null,
      onNew: fn(),
      onOpenSettings: fn(),
      onOpenSyncSettings: fn(),
      onOpenMarketplace: fn(),
      onOpenMCP: fn(),
      onOpenPlugins: fn(),
    },
    files: { onSelect: fn(), onSelectSearchResult: fn(), onDuplicate: fn() },
    selection: { selectedPaths: new Set(), onToggleSelect: fn(), onRangeSelect: fn(), onClearSelection: fn() },
    bulk: { onBulkDelete: fn(), onTrashRow: fn(), onBulkDisable: fn(), onBulkAddToCollection: fn(), onBulkSync: fn() },
    collections: {
      collections: [],
      activeCollection: null,
      onSelectCollection: fn(),
      onCreateCollection: fn(),
      onRenameCollection: fn(),
      onDeleteCollection: fn(),
      onRemoveFromCollection: fn(),
      onAddToCollection: fn(),
    },
    disabled: {
      disabledPaths: new Set(),
      disabledSkills: [],
      onDisableSkill: fn(),
      onEnableSkill: fn(),
      onDisableAllForTool: fn(),
      onEnableAllForTool: fn(),
    },
    projects: {
      projects: [],
      projectSkillsByPath: {},
      projectOverridesByPath: {},
      onAddProject: fn(),
      onRemoveProject: fn(),
      onRenameProject: fn(),
      onLoadProjectSkills: fn(),
      onToggleProjectOverride: fn(),
    },
    recent: { recentFiles: [], onClearRecent: fn() },
    search: { searchResults: [], onSearchSkills: fn() },
    sync: {
      syncStatus: null,
      syncManifest: null,
      syncConflicts: [],
      syncingPaths: new Set(),
      flashPaths: new Set(),
      onSyncFile: fn(),
      onStopSyncFile: fn(),
    },
    team: { teamManagedPaths: new Set() },
  };
  const home: Record<string, Record<string, unknown>> = {};
  for (const g of Object.values(groups) as Record<string, unknown>[]) for (const k of Object.keys(g)) home[k] = g;
  // Optional handlers the defaults leave out.
  home.onRenameSkill = groups.files as unknown as Record<string, unknown>;
  for (const [k, v] of Object.entries(over)) {
    if (!home[k]) throw new Error(`no sidebar group holds "${k}"`);
    home[k][k] = v;
  }
  return groups;
}
