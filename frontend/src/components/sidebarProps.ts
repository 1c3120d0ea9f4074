// What the sidebar shows and may change, grouped the way the page state is
// sliced (see src/state): each group is what the sidebar needs of one slice,
// so a slice can be handed down as it is.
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
} from '../types';

export interface SidebarLibrary {
  skills: Skill[];
  tools: ToolMeta[];
  loading: boolean;
  validationWarnings: ValidationMap;
}

export interface SidebarNav {
  activePath: string | null;
  onNew: () => void;
  onOpenSettings: () => void;
  // The footer's sync dot: the settings, scrolled to the Sync section.
  onOpenSyncSettings?: () => void;
  onOpenMarketplace: () => void;
  onOpenMCP: () => void;
  onOpenPlugins: () => void;
}

export interface SidebarFiles {
  onSelect: (skill: Skill) => void;
  onSelectSearchResult: (result: SearchResult) => void;
  onDuplicate: (path: string) => void;
  // Resolves to the new path once renamed and listed; rejects with the
  // reason the dialog shows.
  onRenameSkill?: (path: string, newName: string) => Promise<string>;
}

export interface SidebarSelection {
  selectedPaths: Set<string>;
  onToggleSelect: (path: string, on: boolean) => void;
  onRangeSelect: (path: string, shown: readonly string[]) => void;
  onClearSelection: () => void;
}

export interface SidebarBulk {
  onBulkDelete: () => void;
  onTrashRow: (path: string) => void;
  onBulkDisable: () => void;
  onBulkAddToCollection: (id: string) => void;
  onBulkSync: () => void;
}

export interface SidebarCollections {
  collections: Collection[];
  activeCollection: string | null;
  onSelectCollection: (id: string | null) => void;
  onCreateCollection: (name: string) => void;
  onRenameCollection: (id: string, name: string) => void;
  onDeleteCollection: (id: string) => void;
  onRemoveFromCollection: (id: string, path: string) => void;
  onAddToCollection: (id: string, path: string) => void;
}

export interface SidebarDisabled {
  disabledPaths: Set<string>;
  disabledSkills: DisabledSkillInfo[];
  onDisableSkill: (path: string, tool: string) => void;
  onEnableSkill: (path: string) => void;
  onDisableAllForTool: (toolId: string) => void;
  onEnableAllForTool: (toolId: string) => void;
}

export interface SidebarProjects {
  projects: Project[];
  projectSkillsByPath: Record<string, Skill[]>;
  projectOverridesByPath: Record<string, Set<string>>;
  onAddProject: () => void;
  onRemoveProject: (id: string) => void;
  onRenameProject: (id: string, name: string) => void;
  onLoadProjectSkills: (path: string) => void;
  onToggleProjectOverride: (projectPath: string, skillPath: string, disabled: boolean) => void;
}

export interface SidebarRecent {
  recentFiles: RecentFile[];
  onClearRecent: () => void;
}

export interface SidebarSearch {
  searchResults: SearchResult[];
  onSearchSkills: (query: string) => void;
}

export interface SidebarSync {
  syncStatus: SyncStatus | null;
  syncManifest: SyncManifest | null;
  syncConflicts: SyncConflict[];
  syncingPaths: Set<string>;
  flashPaths: Set<string>;
  onSyncFile: (path: string) => void;
  onStopSyncFile: (path: string) => void;
}

export interface SidebarTeam {
  teamManagedPaths: Set<string>;
}

export interface SidebarProps {
  library: SidebarLibrary;
  nav: SidebarNav;
  files: SidebarFiles;
  selection: SidebarSelection;
  bulk: SidebarBulk;
  collections: SidebarCollections;
  disabled: SidebarDisabled;
  projects: SidebarProjects;
  recent: SidebarRecent;
  search: SidebarSearch;
  sync: SidebarSync;
  team: SidebarTeam;
}
