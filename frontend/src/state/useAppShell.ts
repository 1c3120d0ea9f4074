// All application-wide state of the page and every handler that changes it.
// Used once, by AppShell: it loads the state at mount, keeps it fresh
// (events, the 10 s poll, keyboard shortcuts) and hands data and handlers
// down. Answers of one kind of load are applied in start order; bridge
// failures never break the page.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { api, off, on, type Listener } from '../bridge';
import { baseName, counted, toTildePath } from '../lib/format';
import { bootData, dropBootData } from '../lib/boot';
import { LoadOrder } from '../lib/loadOrder';
import { afterUnsavedSaved, unsavedSaved } from '../lib/unsavedGuard';
import { rangeSelection, toggleSelection } from '../lib/selection';
import { disableTargetsForTool } from '../lib/disabledRows';
import { shortcutFor } from '../lib/shortcuts';
import type {
  Collection,
  DisabledSkillInfo,
  MCPToolConfig,
  PluginToolConfig,
  Project,
  RecentFile,
  SearchResult,
  Settings,
  Skill,
  SkillTemplate,
  SyncConflict,
  SyncManifest,
  SyncStatus,
  TeamState,
  ToolMeta,
  TrashedFile,
  UpdateInfo,
  ValidationMap,
} from '../types';

export const POLL_INTERVAL_MS = 10_000;
export const FLASH_MS = 1_000;

export const DEFAULT_SETTINGS: Settings = {
  customPaths: {},
  theme: 'dark',
  scanOnStartup: true,
  runInBackground: false,
  lastUpdateCheck: 0,
  dismissedVersion: '',
};

export type ActiveView = 'none' | 'settings' | 'marketplace' | 'mcp' | 'plugins';

export interface UndoToastState {
  id: number;
  message: string;
  undoAction: () => unknown;
}

export interface InfoToastState {
  id: number;
  message: string;
}

export interface AppState {
  skills: Skill[];
  tools: ToolMeta[];
  collections: Collection[];
  activePath: string | null;
  activeCollection: string | null;
  loading: boolean;
  activeView: ActiveView;
  newSkillOpen: boolean;
  mcpConfigs: MCPToolConfig[];
  pluginConfigs: PluginToolConfig[];
  settings: Settings;
  updateInfo: UpdateInfo | null;
  syncStatus: SyncStatus | null;
  teamState: TeamState | null;
  teamManagedPaths: Set<string>;
  syncManifest: SyncManifest | null;
  syncConflicts: SyncConflict[];
  syncingPaths: Set<string>;
  flashPaths: Set<string>;
  conflictDialogOpen: boolean;
  undoToast: UndoToastState | null;
  infoToast: InfoToastState | null;
  recentFiles: RecentFile[];
  validationWarnings: ValidationMap;
  searchResults: SearchResult[];
  selectedPaths: Set<string>;
  templates: SkillTemplate[];
  disabledPaths: Set<string>;
  disabledSkills: DisabledSkillInfo[];
  projects: Project[];
  projectSkillsByPath: Record<string, Skill[]>;
  projectOverridesByPath: Record<string, Set<string>>;
  rangeAnchor: string | null;
}

const ignore = (): void => undefined;

function withAdded<T>(set: ReadonlySet<T>, v: T): Set<T> {
  const next = new Set(set);
  next.add(v);
  return next;
}

function withRemoved<T>(set: ReadonlySet<T>, v: T): Set<T> {
  const next = new Set(set);
  next.delete(v);
  return next;
}

function payloadPath(payload: unknown): string | null {
  if (payload && typeof payload === 'object') {
    const p = (payload as { path?: unknown }).path;
    if (typeof p === 'string' && p !== '') return p;
  }
  return null;
}

export function useAppShell() {
  // With the window's first data the first render already holds the list.
  const [boot] = useState(bootData);
  const [skills, setSkills] = useState<Skill[]>(() => boot?.skills ?? []);
  const [tools, setTools] = useState<ToolMeta[]>(() => boot?.tools ?? []);
  const [collections, setCollections] = useState<Collection[]>(() => boot?.collections ?? []);
  const [activePath, setActivePath] = useState<string | null>(null);
  const [activeCollection, setActiveCollection] = useState<string | null>(null);
  const [loading, setLoading] = useState(boot === null);
  const [activeView, setActiveView] = useState<ActiveView>('none');
  const [newSkillOpen, setNewSkillOpen] = useState(false);
  const [mcpConfigs, setMcpConfigs] = useState<MCPToolConfig[]>([]);
  const [pluginConfigs, setPluginConfigs] = useState<PluginToolConfig[]>([]);
  const [settings, setSettings] = useState<Settings>(() => boot?.settings ?? DEFAULT_SETTINGS);
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [syncStatus, setSyncStatus] = useState<SyncStatus | null>(null);
  const [teamState, setTeamState] = useState<TeamState | null>(null);
  const [teamManagedPaths, setTeamManagedPaths] = useState<Set<string>>(() => new Set());
  const [syncManifest, setSyncManifest] = useState<SyncManifest | null>(null);
  const [syncConflicts, setSyncConflicts] = useState<SyncConflict[]>([]);
  const [syncingPaths, setSyncingPaths] = useState<Set<string>>(() => new Set());
  const [flashPaths, setFlashPaths] = useState<Set<string>>(() => new Set());
  const [conflictDialogOpen, setConflictDialogOpen] = useState(false);
  const [undoToast, setUndoToast] = useState<UndoToastState | null>(null);
  const [infoToast, setInfoToast] = useState<InfoToastState | null>(null);
  const [recentFiles, setRecentFiles] = useState<RecentFile[]>([]);
  const [validationWarnings, setValidationWarnings] = useState<ValidationMap>({});
  const [searchResults, setSearchResults] = useState<SearchResult[]>([]);
  const [selectedPaths, setSelectedPaths] = useState<Set<string>>(() => new Set());
  const [templates, setTemplates] = useState<SkillTemplate[]>([]);
  const [disabledPaths, setDisabledPaths] = useState<Set<string>>(() => new Set());
  const [disabledSkills, setDisabledSkills] = useState<DisabledSkillInfo[]>([]);
  const [projects, setProjects] = useState<Project[]>([]);
  const [projectSkillsByPath, setProjectSkillsByPath] = useState<Record<string, Skill[]>>({});
  const [projectOverridesByPath, setProjectOverridesByPath] = useState<Record<string, Set<string>>>({});
  const [rangeAnchor, setRangeAnchor] = useState<string | null>(null);

  const state: AppState = {
    skills,
    tools,
    collections,
    activePath,
    activeCollection,
    loading,
    activeView,
    newSkillOpen,
    mcpConfigs,
    pluginConfigs,
    settings,
    updateInfo,
    syncStatus,
    teamState,
    teamManagedPaths,
    syncManifest,
    syncConflicts,
    syncingPaths,
    flashPaths,
    conflictDialogOpen,
    undoToast,
    infoToast,
    recentFiles,
    validationWarnings,
    searchResults,
    selectedPaths,
    templates,
    disabledPaths,
    disabledSkills,
    projects,
    projectSkillsByPath,
    projectOverridesByPath,
    rangeAnchor,
  };

  // Handlers are created once and read the state of the latest render here,
  // so event listeners installed at mount never see a stale skill list.
  const latest = useRef(state);
  latest.current = state;

  const order = useRef(new LoadOrder()).current;
  const loadsInFlight = useRef(0);
  const toastSeq = useRef(0);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const actions = useMemo(() => {
    const later = (fn: () => void, ms: number): void => {
      const t = setTimeout(() => {
        timers.current.delete(t);
        fn();
      }, ms);
      timers.current.add(t);
    };

    // Runs `load`, and applies its answer unless a later load of `kind` has
    // already been applied. Resolves with the answer (or throws its error).
    async function ordered<T>(kind: string, load: () => Promise<T>, apply: (v: T) => void): Promise<T> {
      const ticket = order.begin(kind);
      const v = await load();
      if (order.accept(kind, ticket)) apply(v);
      return v;
    }

    async function loadAll(): Promise<boolean> {
      const t = {
        skills: order.begin('skills'),
        tools: order.begin('tools'),
        collections: order.begin('collections'),
        settings: order.begin('settings'),
      };
      loadsInFlight.current++;
      setLoading(true);
      try {
        const [s, tl, c, st] = await Promise.all([
          api.GetSkills(),
          api.GetKnownTools(),
          api.GetCollections(),
          api.GetSettings(),
        ]);
        if (order.accept('skills', t.skills)) setSkills(s ?? []);
        if (order.accept('tools', t.tools)) setTools(tl ?? []);
        if (order.accept('collections', t.collections)) setCollections(c ?? []);
        if (st && order.accept('settings', t.settings)) setSettings(st);
        return true;
      } catch {
        return false;
      } finally {
        loadsInFlight.current--;
        if (loadsInFlight.current === 0) setLoading(false);
      }
    }

    async function validate(): Promise<void> {
      try {
        await ordered('validate', api.ValidateSkills, (w) => setValidationWarnings(w ?? {}));
      } catch {
        // keep the previous warnings
      }
    }

    async function loadAllAndValidate(): Promise<void> {
      if (await loadAll()) await validate();
    }

    async function reloadSkills(): Promise<void> {
      try {
        await ordered('skills', api.GetSkills, (s) => setSkills(s ?? []));
      } catch {
        // keep the previous list
      }
    }

    async function reloadCollections(): Promise<Collection[]> {
      const list = await ordered('collections', api.GetCollections, (c) => setCollections(c ?? []));
      return list ?? [];
    }

    async function reloadRecent(): Promise<void> {
      try {
        await ordered('recent', api.GetRecent, (r) => {
          if (r?.files) setRecentFiles(r.files);
        });
      } catch {
        // keep the previous list
      }
    }

    async function reloadDisabled(): Promise<void> {
      const ticket = order.begin('disabled');
      let list: DisabledSkillInfo[] = [];
      try {
        list = (await api.ListDisabledSkills()) ?? [];
      } catch {
        // a failure empties the set
      }
      if (order.accept('disabled', ticket)) {
        setDisabledPaths(new Set(list.map((d) => d.originalPath)));
        setDisabledSkills(list);
      }
    }

    async function reloadProjects(emptyOnFailure: boolean): Promise<void> {
      const ticket = order.begin('projects');
      try {
        const list = await api.ListProjects();
        if (order.accept('projects', ticket)) setProjects(list ?? []);
      } catch {
        if (emptyOnFailure && order.accept('projects', ticket)) setProjects([]);
      }
    }

    async function reloadManifest(): Promise<void> {
      try {
        await ordered('syncManifest', api.GetSyncManifest, (m) => {
          if (m) setSyncManifest(m);
        });
      } catch {
        // sync absent or failing: keep the previous value
      }
    }

    async function reloadSyncStatus(): Promise<void> {
      try {
        await ordered('syncStatus', api.GetSyncStatus, (s) => {
          if (s) setSyncStatus(s);
        });
      } catch {
        // ignored
      }
    }

    async function reloadTeamState(): Promise<void> {
      try {
        await ordered('teamState', api.GetTeamState, (s) => {
          if (s) setTeamState(s);
        });
      } catch {
        // ignored
      }
    }

    async function reloadConflicts(): Promise<void> {
      try {
        await ordered('syncConflicts', api.GetSyncConflicts, (c) => {
          if (c) setSyncConflicts(c);
        });
      } catch {
        // ignored
      }
    }

    async function reloadMcp(): Promise<void> {
      try {
        await ordered('mcp', api.GetMCPConfigs, (c) => setMcpConfigs(c ?? []));
      } catch {
        // ignored
      }
    }

    async function reloadPlugins(): Promise<void> {
      try {
        await ordered('plugins', api.GetPlugins, (c) => setPluginConfigs(c ?? []));
      } catch {
        // ignored
      }
    }

    function poll(): void {
      void reloadSyncStatus();
      void reloadTeamState();
      void reloadManifest();
      void reloadConflicts();
    }

    function showUndo(message: string, undoAction: () => unknown): void {
      setUndoToast({ id: ++toastSeq.current, message, undoAction });
    }

    function clearUndo(id: number): void {
      setUndoToast((cur) => (cur && cur.id === id ? null : cur));
    }

    function clearInfo(id: number): void {
      setInfoToast((cur) => (cur && cur.id === id ? null : cur));
    }

    function flash(path: string): void {
      setFlashPaths((cur) => withAdded(cur, path));
      later(() => setFlashPaths((cur) => withRemoved(cur, path)), FLASH_MS);
    }

    // Navigation.
    function onSelect(skill: Skill): void {
      afterUnsavedSaved(() => selectSkill(skill));
    }

    function selectSkill(skill: Skill): void {
      setActivePath(skill.path);
      setActiveView('none');
      setSelectedPaths(new Set());
      api
        .AddRecent(skill.path, skill.name, skill.tool)
        .catch(ignore)
        .then(() => reloadRecent());
    }

    function openView(view: ActiveView): void {
      afterUnsavedSaved(() => showView(view));
    }

    function showView(view: ActiveView): void {
      setActiveView(view);
      if (view === 'mcp') void reloadMcp();
      if (view === 'plugins') void reloadPlugins();
    }

    // The welcome screen's "Add a project directory": pinned as a project,
    // so it is kept across restarts and listed under Projects.
    async function onAddScanDirectory(): Promise<void> {
      try {
        const dir = await api.SelectDirectory();
        if (!dir) return;
        await api.AddProject(dir, '');
        await reloadProjects(false);
      } catch (err) {
        console.error('Failed to add project:', err);
      }
    }

    // Views.
    function onSaved(skill: Skill): void {
      setSkills((cur) => cur.map((s) => (s.path === skill.path ? skill : s)));
    }

    async function onToggleDisabled(): Promise<void> {
      const { skills: list, activePath: path, disabledPaths: disabled } = latest.current;
      const skill = list.find((s) => s.path === path);
      if (!skill) return;
      try {
        if (disabled.has(skill.path)) await api.EnableSkill(skill.path);
        else await api.DisableSkill(skill.path, skill.tool);
      } catch {
        // unreported
      }
      await reloadDisabled();
    }

    function onCreated(skill: Skill): void {
      setSkills((cur) => [skill, ...cur]);
      setNewSkillOpen(false);
      afterUnsavedSaved(() => setActivePath(skill.path));
    }

    async function onSaveSettings(next: Settings): Promise<void> {
      await api.SaveSettings(next);
      // Supersedes any settings load started before the save finished.
      const ticket = order.begin('settings');
      if (order.accept('settings', ticket)) setSettings(next);
      await reloadSkills();
    }

    async function onResolveConflict(path: string, resolution: string): Promise<void> {
      try {
        await api.ResolveSyncConflict(path, resolution);
      } catch {
        // the conflict stays in the reloaded list
      }
      await reloadConflicts();
    }

    // Collections.
    async function onCreateCollection(name: string): Promise<void> {
      try {
        await api.CreateCollection(name);
        await reloadCollections();
      } catch {
        // unreported
      }
    }

    async function onRenameCollection(id: string, name: string): Promise<void> {
      try {
        await api.RenameCollection(id, name);
        await reloadCollections();
      } catch {
        // unreported
      }
    }

    async function restoreCollection(name: string, paths: string[]): Promise<void> {
      try {
        const created = await api.CreateCollection(name);
        const list = await reloadCollections();
        // The returned record names the new collection even when another
        // collection carries the same name.
        const id = created?.id ?? list.find((c) => c.name === name)?.id;
        if (!id) return;
        for (const p of paths) await api.AddToCollection(id, p);
        await reloadCollections();
      } catch {
        // unreported
      }
    }

    async function onDeleteCollection(id: string): Promise<void> {
      const col = latest.current.collections.find((c) => c.id === id);
      const name = col?.name ?? '';
      const paths = [...(col?.skillPaths ?? [])];
      try {
        await api.DeleteCollection(id);
      } catch {
        return;
      }
      setActiveCollection((cur) => (cur === id ? null : cur));
      try {
        await reloadCollections();
      } catch {
        // keep the list
      }
      if (name !== '') showUndo('Collection deleted', () => restoreCollection(name, paths));
    }

    async function onAddToCollection(id: string, path: string): Promise<void> {
      try {
        await api.AddToCollection(id, path);
        await reloadCollections();
      } catch {
        // unreported
      }
    }

    async function onRemoveFromCollection(id: string, path: string): Promise<void> {
      try {
        await api.RemoveFromCollection(id, path);
        await reloadCollections();
      } catch {
        return;
      }
      showUndo('Removed from collection', async () => {
        try {
          await api.AddToCollection(id, path);
          await reloadCollections();
        } catch {
          // unreported
        }
      });
    }

    // Sync of single files.
    async function onSyncFile(path: string): Promise<void> {
      setSyncingPaths((cur) => withAdded(cur, path));
      try {
        const paths = [toTildePath(path)];
        await api.AddToSyncManifest(paths);
        const sent = await api.SyncFiles(paths);
        await reloadManifest();
        // Older back ends answer nothing: no count, no claim either way.
        if (sent && typeof sent.delivered === 'number') {
          const n = sent.delivered;
          setInfoToast({
            id: Date.now(),
            message:
              n === 0
                ? `${baseName(path)}: no device connected, it will be sent when one connects`
                : `${baseName(path)} sent to ${n} device${n === 1 ? '' : 's'}`,
          });
        }
      } catch {
        // ignored
      } finally {
        setSyncingPaths((cur) => withRemoved(cur, path));
      }
    }

    async function onStopSyncFile(path: string): Promise<void> {
      try {
        await api.RemoveFromSyncManifest([toTildePath(path)]);
        await reloadManifest();
      } catch {
        // ignored
      }
    }

    // Skills.
    async function onDuplicate(path: string): Promise<void> {
      try {
        const rec = await api.DuplicateSkill(path);
        if (rec) {
          const name = rec.name || baseName(rec.path ?? '') || 'file';
          showUndo(`Duplicated as ${name}`, () => removeCopy(rec));
        }
        await loadAllAndValidate();
      } catch (err) {
        console.error('Duplicate failed:', err);
      }
    }

    // F2: the open file is saved first, so no unsaved text is left behind
    // under the old name; the editor then follows the file to its new path.
    async function onRenameSkill(path: string, newName: string): Promise<string> {
      if (latest.current.activePath === path && !(await unsavedSaved())) throw new Error('Save the file first');
      const to = await api.RenameSkill(path, newName);
      if (latest.current.activePath === path) setActivePath(to);
      // Collections hold paths: the file stays in the ones it was in.
      const holding = latest.current.collections.filter((c) => (c.skillPaths ?? []).includes(path));
      for (const c of holding) {
        await api.AddToCollection(c.id, to).catch(ignore);
        await api.RemoveFromCollection(c.id, path).catch(ignore);
      }
      if (holding.length > 0) await reloadCollections().catch(ignore);
      setSelectedPaths((cur) => (cur.has(path) ? withAdded(withRemoved(cur, path), to) : cur));
      // The dialog closes once the renamed row is listed; the warnings follow.
      const [listed] = await Promise.all([loadAll(), reloadRecent()]);
      if (listed) void validate();
      return to;
    }

    // Undo of "Duplicate": the copy goes only while it still holds what was
    // copied; an edited copy is kept.
    async function removeCopy(rec: Skill): Promise<void> {
      try {
        const now = await api.ReadSkillFile(rec.path);
        if (now?.content !== rec.content) {
          setInfoToast({ id: Date.now(), message: `${baseName(rec.path)} was changed since; kept` });
          return;
        }
        await api.DeleteSkill(rec.path);
      } catch {
        // already gone or unreadable: nothing to undo
      }
      if (latest.current.activePath === rec.path) setActivePath(null);
      await loadAllAndValidate();
    }

    async function onClearRecent(): Promise<void> {
      try {
        await api.ClearRecent();
        setRecentFiles([]);
      } catch {
        // ignored
      }
    }

    async function onSearchSkills(query: string): Promise<void> {
      const ticket = order.begin('search');
      let results: SearchResult[] = [];
      try {
        results = (await api.SearchSkills(query)) ?? [];
      } catch {
        // a failure empties the results
      }
      if (order.accept('search', ticket)) setSearchResults(results);
    }

    function onSelectSearchResult(result: SearchResult): void {
      const skill = latest.current.skills.find((s) => s.path === result.path);
      if (!skill) return;
      afterUnsavedSaved(() => {
        setActivePath(skill.path);
        setActiveView('none');
        setSelectedPaths(new Set());
      });
    }

    function onToggleSelect(path: string): void {
      setSelectedPaths((cur) => toggleSelection(cur, path));
    }

    // `shown`: the paths of the rows on screen in display order; the range
    // is taken there, so it never reaches rows the user cannot see.
    function onRangeSelect(path: string, shown?: readonly string[]): void {
      const { skills: list, rangeAnchor: anchor, selectedPaths: sel } = latest.current;
      const r = rangeSelection(shown ? shown.map((p) => ({ path: p })) : list, anchor, path, sel);
      setSelectedPaths(r.selected);
      setRangeAnchor(r.anchor);
      // Keep the mirror current for a second click before the next render.
      latest.current = { ...latest.current, selectedPaths: r.selected, rangeAnchor: r.anchor };
    }

    // Deleting moves files to the desktop trash; the toast's Undo (and the
    // file manager) bring them back.
    async function trashPaths(paths: string[]): Promise<void> {
      if (paths.length === 0) return;
      if (!window.confirm(`Move ${counted(paths.length, 'skill')} to Trash?`)) return;
      const trashed: TrashedFile[] = [];
      let failed = false;
      for (const p of paths) {
        try {
          trashed.push(await api.TrashSkill(p));
        } catch (err) {
          console.error('Bulk delete failed:', err);
          failed = true;
          break;
        }
      }
      if (!failed) setSelectedPaths(new Set());
      if (trashed.some((t) => t.originalPath === latest.current.activePath)) setActivePath(null);
      // Files trashed before a failure must leave the list too.
      await loadAllAndValidate();
      if (trashed.length === 0) return;
      showUndo(`Moved ${counted(trashed.length, 'skill')} to Trash`, async () => {
        for (const t of [...trashed].reverse()) await api.RestoreTrashedSkill(t.trashName).catch(ignore);
        await loadAllAndValidate();
      });
    }

    async function onBulkDelete(): Promise<void> {
      await trashPaths([...latest.current.selectedPaths]);
    }

    // Delete on a row: the selection when the row is in it, else the row.
    async function onTrashRow(path: string): Promise<void> {
      const sel = latest.current.selectedPaths;
      await trashPaths(sel.has(path) ? [...sel] : [path]);
    }

    async function onBulkAddToCollection(id: string): Promise<void> {
      const paths = [...latest.current.selectedPaths];
      try {
        for (const p of paths) await api.AddToCollection(id, p);
        await reloadCollections();
        setSelectedPaths(new Set());
      } catch (err) {
        console.error('Bulk add to collection failed:', err);
      }
    }

    async function onBulkSync(): Promise<void> {
      const paths = [...latest.current.selectedPaths];
      try {
        for (const p of paths) await onSyncFile(p);
        setSelectedPaths(new Set());
      } catch (err) {
        console.error('Bulk sync failed:', err);
      }
    }

    // Disabling. The backend's "skills-changed" reloads too; reloading here
    // as well keeps the page right where events are late or missing.
    async function afterDisableChange(): Promise<void> {
      await Promise.all([reloadDisabled(), loadAllAndValidate()]);
    }

    async function enablePaths(paths: readonly string[]): Promise<void> {
      for (const p of paths) await api.EnableSkill(p).catch(ignore);
      await afterDisableChange();
    }

    function nameOf(path: string): string {
      return latest.current.skills.find((s) => s.path === path)?.name || baseName(path);
    }

    async function onDisableSkill(path: string, tool: string): Promise<void> {
      const name = nameOf(path); // before the reload drops the record
      try {
        await api.DisableSkill(path, tool);
      } catch {
        return;
      }
      await afterDisableChange();
      showUndo(`Disabled ${name}`, () => enablePaths([path]));
    }
    async function onEnableSkill(path: string): Promise<void> {
      await enablePaths([path]);
    }
    async function onBulkDisable(): Promise<void> {
      const { skills: list, selectedPaths: sel, disabledPaths: off } = latest.current;
      const targets = list.filter((s) => sel.has(s.path) && !off.has(s.path));
      const done: string[] = [];
      for (const s of targets) {
        try {
          await api.DisableSkill(s.path, s.tool);
          done.push(s.path);
        } catch {
          break;
        }
      }
      setSelectedPaths(new Set());
      await afterDisableChange();
      if (done.length > 0) showUndo(`Disabled ${counted(done.length, 'skill')}`, () => enablePaths(done));
    }
    async function onDisableAllForTool(tool: string): Promise<void> {
      const { skills: list, disabledPaths: off, tools: known } = latest.current;
      const targets = disableTargetsForTool(list, off, tool);
      if (targets.length === 0) return;
      const label = known.find((t) => t.id === tool)?.label ?? tool;
      const question = `Disable ${counted(targets.length, 'file')} of ${label}? They move out of ${label}'s reach until enabled again.`;
      if (!window.confirm(question)) return;
      let count = 0;
      try {
        count = (await api.DisableSkillsForTool(tool)) ?? 0;
      } catch {
        // some may have moved before the failure: the undo covers them all
      }
      await afterDisableChange();
      const undoWord = count > 0 ? counted(count, 'file') : counted(targets.length, 'file');
      showUndo(`Disabled ${undoWord} of ${label}`, () => enablePaths(targets));
    }
    async function onEnableAllForTool(tool: string): Promise<void> {
      await api.EnableAllDisabledForTool(tool).catch(ignore);
      await afterDisableChange();
    }

    // Projects.
    async function onAddProject(): Promise<void> {
      try {
        const dir = await api.SelectProjectDirectory();
        if (!dir) return;
        await api.AddProject(dir, '');
        await reloadProjects(false);
      } catch (err) {
        console.error('Failed to add project:', err);
      }
    }

    async function onRemoveProject(id: string): Promise<void> {
      try {
        await api.RemoveProject(id);
        await reloadProjects(false);
      } catch {
        // unreported
      }
    }

    async function onRenameProject(id: string, name: string): Promise<void> {
      try {
        await api.RenameProject(id, name);
        await reloadProjects(false);
      } catch {
        // unreported
      }
    }

    async function loadOverrides(projectPath: string): Promise<void> {
      const list = await api.GetProjectOverrides(projectPath);
      setProjectOverridesByPath((cur) => ({ ...cur, [projectPath]: new Set(list ?? []) }));
    }

    async function onLoadProjectSkills(projectPath: string): Promise<void> {
      try {
        const list = await api.ScanProjectSkills(projectPath);
        setProjectSkillsByPath((cur) => ({ ...cur, [projectPath]: list ?? [] }));
        await loadOverrides(projectPath);
      } catch {
        // ignored
      }
    }

    async function onToggleProjectOverride(projectPath: string, skillPath: string, disabled: boolean): Promise<void> {
      try {
        await api.SetProjectSkillOverride(projectPath, skillPath, disabled);
        await loadOverrides(projectPath);
      } catch {
        // unreported
      }
    }

    // Events.
    function onClearSelection(): void {
      setSelectedPaths(new Set());
    }

    const events: Record<string, Listener> = {
      'file-changed': () => void loadAllAndValidate(),
      'skills-changed': () => {
        void loadAllAndValidate();
        void reloadDisabled();
      },
      'sync-discovery': () => void reloadSyncStatus(),
      'file-synced': (payload) => {
        void reloadSyncStatus();
        void loadAll();
        void reloadManifest();
        const path = payloadPath(payload);
        if (!path) return;
        setInfoToast({ id: Date.now(), message: `\u2193 ${baseName(path)} synced from peer` });
        const rest = path.startsWith('~') ? path.slice(1) : path;
        if (rest === '') return;
        const hit = latest.current.skills.find((s) => s.path.endsWith(rest));
        if (hit) flash(hit.path);
      },
      'sync-conflict': () => void reloadConflicts(),
      'sync-conflict-stored': () => void reloadConflicts(),
      'team-connected': () => {
        void reloadTeamState();
        void loadAll();
      },
      'team-disconnected': () => {
        void reloadTeamState();
        setTeamManagedPaths(new Set());
      },
    };

    function onKeyDown(e: KeyboardEvent): void {
      const action = shortcutFor(e);
      if (!action) return;
      e.preventDefault();
      switch (action) {
        case 'refresh':
          void loadAll();
          break;
        case 'new':
          setNewSkillOpen(true);
          break;
        case 'settings':
          openView('settings');
          break;
        case 'mcp':
          openView('mcp');
          break;
        case 'marketplace':
          openView('marketplace');
          break;
        case 'plugins':
          openView('plugins');
          break;
        case 'escape':
          setActiveView('none');
          break;
      }
    }

    function start(): () => void {
      if (bootData()) {
        // Shown from the window's first data; the list is asked for once
        // more, for changes made between that answer and the events below.
        dropBootData();
        void reloadSkills().then(validate);
      } else {
        void loadAllAndValidate();
      }
      void reloadRecent();
      api
        .GetTemplates()
        .then((t) => setTemplates(t ?? []))
        .catch(ignore);
      void reloadDisabled();
      void reloadProjects(true);
      api
        .CheckForUpdate()
        .then((u) => {
          if (u?.available) setUpdateInfo(u);
        })
        .catch(ignore);
      on('file-changed', events['file-changed']);
      on('skills-changed', events['skills-changed']);
      window.addEventListener('keydown', onKeyDown);
      poll();
      const interval = setInterval(poll, POLL_INTERVAL_MS);
      const laterEvents = [
        'sync-discovery',
        'file-synced',
        'sync-conflict',
        'sync-conflict-stored',
        'team-connected',
        'team-disconnected',
      ];
      for (const name of laterEvents) on(name, events[name]);
      return () => {
        clearInterval(interval);
        window.removeEventListener('keydown', onKeyDown);
        for (const name of Object.keys(events)) off(name, events[name]);
        for (const t of timers.current) clearTimeout(t);
        timers.current.clear();
      };
    }

    async function refreshTeamManaged(): Promise<void> {
      const ticket = order.begin('teamManaged');
      let paths = new Set<string>();
      try {
        paths = new Set((await api.GetTeamManagedPaths()) ?? []);
      } catch {
        // a failure empties the set
      }
      if (order.accept('teamManaged', ticket)) setTeamManagedPaths(paths);
    }

    return {
      start,
      loadAll,
      validate,
      refreshTeamManaged,
      clearUndo,
      clearInfo,
      onSelect,
      onNew: () => setNewSkillOpen(true),
      onCloseNew: () => setNewSkillOpen(false),
      onOpenSettings: () => openView('settings'),
      onOpenMarketplace: () => openView('marketplace'),
      onOpenMCP: () => openView('mcp'),
      onOpenPlugins: () => openView('plugins'),
      onCloseView: () => setActiveView('none'),
      onSelectCollection: (id: string | null) => setActiveCollection(id),
      onAddScanDirectory,
      onSaved,
      onToggleDisabled,
      onCreated,
      onInstalled: () => void loadAll(),
      onSaveSettings,
      onRefreshMcp: reloadMcp,
      onRefreshPlugins: reloadPlugins,
      onRefreshSync: reloadSyncStatus,
      onReloadSyncManifest: () => void reloadManifest(),
      onResolveConflict,
      onReviewConflicts: () => setConflictDialogOpen(true),
      onCloseConflicts: () => setConflictDialogOpen(false),
      onDismissUpdate: () => setUpdateInfo(null),
      onDownloadUpdate: (url: string) => {
        if (url) api.OpenURL(url).catch(ignore);
      },
      onCreateCollection,
      onRenameCollection,
      onDeleteCollection,
      onAddToCollection,
      onRemoveFromCollection,
      onSyncFile,
      onStopSyncFile,
      onDuplicate,
      onRenameSkill,
      onClearRecent,
      onSearchSkills,
      onSelectSearchResult,
      onToggleSelect,
      onRangeSelect,
      onBulkDelete,
      onTrashRow,
      onBulkDisable,
      onClearSelection,
      onBulkAddToCollection,
      onBulkSync,
      onDisableSkill,
      onEnableSkill,
      onDisableAllForTool,
      onEnableAllForTool,
      onAddProject,
      onRemoveProject,
      onRenameProject,
      onLoadProjectSkills,
      onToggleProjectOverride,
    };
    // The setters and refs used above are stable for the component's life.
  }, []);

  // The first paint is dark; the stored theme applies as soon as it arrives.
  useEffect(() => {
    document.documentElement.setAttribute('data-theme', settings.theme || 'dark');
  }, [settings.theme]);

  // Before the first paint, not after it: the backend answers the first
  // loads while the page paints its empty shell.
  useLayoutEffect(() => actions.start(), [actions]);

  useEffect(() => {
    if (activePath !== null && skills.some((s) => s.path === activePath)) setRangeAnchor(activePath);
  }, [activePath, skills]);

  // Team-managed files, whenever the team state or the skill list changes
  // while connected.
  const teamKey = teamState ? JSON.stringify(teamState) : '';
  useEffect(() => {
    if (teamState?.connected && skills.length > 0) void actions.refreshTeamManaged();
  }, [teamKey, skills, actions]); // teamState is covered by teamKey

  // The conflict dialog closes by itself once no conflict is left.
  useEffect(() => {
    if (conflictDialogOpen && syncConflicts.length === 0) setConflictDialogOpen(false);
  }, [conflictDialogOpen, syncConflicts]);

  // A pinned project's local skills open like the scanned ones.
  const selectedSkill = useMemo(() => {
    if (activePath === null) return undefined;
    let hit = skills.find((s) => s.path === activePath);
    for (const list of Object.values(projectSkillsByPath)) {
      if (hit) break;
      hit = list.find((s) => s.path === activePath);
    }
    // Dot-files without frontmatter (".windsurfrules") have no name of their
    // own: the editor's title falls back to the file name.
    return hit && !hit.name ? { ...hit, name: baseName(hit.path) } : hit;
  }, [skills, activePath, projectSkillsByPath]);

  const handleUndo = useCallback(
    (toast: UndoToastState) => {
      void Promise.resolve()
        .then(() => toast.undoAction())
        .catch(ignore);
    },
    [],
  );

  return { state, actions, selectedSkill, handleUndo };
}

export type AppActions = ReturnType<typeof useAppShell>['actions'];
