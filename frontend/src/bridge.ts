// The page's only link to the backend. `call(method, ...args)` runs a bound
// method and resolves with its result or rejects with the backend's error
// text (a plain string); `on`/`off` manage event listeners. Two transports:
// the window's WebKit script-message handler, and, when that is absent, the
// loopback HTTP bridge (POST /api/call plus Server-Sent Events on
// /api/events, both authorised by the page URL's `token`).

import type {
  Collection,
  DisabledSkillInfo,
  MarketplaceSkill,
  MarketplaceSource,
  MCPToolConfig,
  PeerInfo,
  PluginToolConfig,
  Project,
  ReadSkillFileResult,
  RecentStore,
  SearchResult,
  Settings,
  ShareOffer,
  SyncRelays,
  Skill,
  TrashedFile,
  SkillTemplate,
  SyncConflict,
  SyncFilesResult,
  SyncManifest,
  SyncStatus,
  TeamState,
  ToolMeta,
  ToolType,
  UpdateInfo,
  ValidationMap,
} from './types';

export type Listener = (payload: unknown) => void;

export interface Bridge {
  call(method: string, args: unknown[]): Promise<unknown>;
  on(name: string, fn: Listener): void;
  // Without `fn`, removes every listener of that name.
  off(name: string, fn?: Listener): void;
}

interface MessageHandler {
  postMessage(message: string): void;
}

// What the native side answers through, installed on window.__quillbay.
export interface NativeReceiver {
  resolve(id: number, result: unknown): void;
  reject(id: number, error: unknown): void;
  emit(name: string, payload: unknown): void;
}

interface EventSourceLike {
  onmessage: ((ev: { data: string }) => void) | null;
  close(): void;
}

export interface BridgeHost {
  window: {
    webkit?: { messageHandlers?: { quillbay?: MessageHandler } };
    __quillbay?: NativeReceiver;
  };
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  EventSource: new (url: string) => EventSourceLike;
  // The page URL's query string, e.g. "?token=abc".
  search: string;
}

class Listeners {
  private map = new Map<string, Set<Listener>>();

  add(name: string, fn: Listener): void {
    let set = this.map.get(name);
    if (!set) {
      set = new Set();
      this.map.set(name, set);
    }
    set.add(fn);
  }

  remove(name: string, fn?: Listener): void {
    if (!fn) {
      this.map.delete(name);
      return;
    }
    this.map.get(name)?.delete(fn);
  }

  dispatch(name: string, payload: unknown): void {
    const set = this.map.get(name);
    if (!set) return;
    // Copy so a listener may unsubscribe while being called.
    for (const fn of [...set]) {
      try {
        fn(payload);
      } catch (err) {
        console.error(`event listener for "${name}" failed:`, err);
      }
    }
  }
}

function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

function webkitBridge(host: BridgeHost, handler: MessageHandler): Bridge {
  const listeners = new Listeners();
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: string) => void }>();
  let nextId = 1;

  host.window.__quillbay = {
    resolve(id, result) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      p.resolve(result === undefined ? null : result);
    },
    reject(id, error) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      p.reject(errorText(error));
    },
    emit(name, payload) {
      listeners.dispatch(name, payload === undefined ? null : payload);
    },
  };

  return {
    call(method, args) {
      const id = nextId++;
      // For the window's start benchmark (see src/shell/bench_hook.cpp).
      if (id === 1) globalThis.performance?.mark?.('qb-first-call');
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        try {
          handler.postMessage(JSON.stringify({ id, method, args }));
        } catch (err) {
          pending.delete(id);
          reject(errorText(err));
        }
      });
    },
    on: (name, fn) => listeners.add(name, fn),
    off: (name, fn) => listeners.remove(name, fn),
  };
}

function httpBridge(host: BridgeHost): Bridge {
  const listeners = new Listeners();
  const token = new URLSearchParams(host.search).get('token') ?? '';
  let source: EventSourceLike | null = null;

  function ensureEvents(): void {
    if (source) return;
    source = new host.EventSource(`/api/events?token=${encodeURIComponent(token)}`);
    source.onmessage = (ev) => {
      let msg: unknown;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (msg && typeof msg === 'object' && typeof (msg as { name?: unknown }).name === 'string') {
        const m = msg as { name: string; payload?: unknown };
        listeners.dispatch(m.name, m.payload === undefined ? null : m.payload);
      }
    };
  }

  return {
    async call(method, args) {
      let res: Response;
      try {
        res = await host.fetch('/api/call', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Quillbay-Token': token },
          body: JSON.stringify({ method, args }),
        });
      } catch (err) {
        throw errorText(err);
      }
      let body: unknown;
      try {
        body = await res.json();
      } catch {
        throw `HTTP ${res.status}`;
      }
      if (body && typeof body === 'object') {
        const b = body as { result?: unknown; error?: unknown };
        if (b.error !== undefined && b.error !== null) throw errorText(b.error);
        if (res.ok) return b.result === undefined ? null : b.result;
      }
      throw `HTTP ${res.status}`;
    },
    on(name, fn) {
      ensureEvents();
      listeners.add(name, fn);
    },
    off: (name, fn) => listeners.remove(name, fn),
  };
}

export function createBridge(host: BridgeHost): Bridge {
  const handler = host.window.webkit?.messageHandlers?.quillbay;
  return handler ? webkitBridge(host, handler) : httpBridge(host);
}

function defaultHost(): BridgeHost {
  return {
    window: window as unknown as BridgeHost['window'],
    fetch: (url, init) => window.fetch(url, init),
    EventSource: window.EventSource as unknown as BridgeHost['EventSource'],
    search: window.location.search,
  };
}

let current: Bridge | null = null;

function bridge(): Bridge {
  if (!current) current = createBridge(defaultHost());
  return current;
}

// Replaces the transport, e.g. with an in-memory backend in tests.
export function setBridge(b: Bridge | null): void {
  current = b;
}

export function call(method: string, ...args: unknown[]): Promise<unknown> {
  return bridge().call(method, args);
}

export function on(name: string, fn: Listener): void {
  bridge().on(name, fn);
}

export function off(name: string, fn?: Listener): void {
  bridge().off(name, fn);
}

function c<T>(method: string, ...args: unknown[]): Promise<T> {
  return call(method, ...args) as Promise<T>;
}

// One typed wrapper per bound method.
export const api = {
  AcceptShareOffer: (peerId: string) => c<{ added: number } | null>('AcceptShareOffer', peerId),
  AddDirectory: (dir: string) => c<void>('AddDirectory', dir),
  AddPeerByID: (peerId: string, name: string) => c<void>('AddPeerByID', peerId, name),
  AddProject: (path: string, name: string) => c<Project | null>('AddProject', path, name),
  AddRecent: (path: string, name: string, tool: string) => c<void>('AddRecent', path, name, tool),
  AddToCollection: (collectionId: string, path: string) => c<void>('AddToCollection', collectionId, path),
  AddToSyncManifest: (paths: string[]) => c<void>('AddToSyncManifest', paths),
  BrowseMarketplace: (sourceId: string) => c<MarketplaceSkill[] | null>('BrowseMarketplace', sourceId),
  CheckForUpdate: () => c<UpdateInfo | null>('CheckForUpdate'),
  ClearRecent: () => c<void>('ClearRecent'),
  ConnectTeam: (serverUrl: string, token: string) => c<TeamState | null>('ConnectTeam', serverUrl, token),
  CreateCollection: (name: string) => c<Collection | null>('CreateCollection', name),
  CreateFromTemplate: (templateId: string, name: string, path: string) =>
    c<Skill | null>('CreateFromTemplate', templateId, name, path),
  CreateSkill: (path: string, tool: ToolType, name: string) => c<Skill | null>('CreateSkill', path, tool, name),
  DeclineShareOffer: (peerId: string) => c<void>('DeclineShareOffer', peerId),
  DeleteCollection: (collectionId: string) => c<void>('DeleteCollection', collectionId),
  DeleteSkill: (path: string) => c<void>('DeleteSkill', path),
  DisableSkill: (path: string, tool: string) => c<void>('DisableSkill', path, tool),
  DisableSkillsForTool: (tool: string) => c<number>('DisableSkillsForTool', tool),
  DisconnectTeam: () => c<void>('DisconnectTeam'),
  DuplicateSkill: (path: string) => c<Skill | null>('DuplicateSkill', path),
  EnableAllDisabledForTool: (tool: string) => c<number>('EnableAllDisabledForTool', tool),
  EnableSkill: (path: string) => c<void>('EnableSkill', path),
  GetCollections: () => c<Collection[] | null>('GetCollections'),
  GetDefaultFilename: (tool: ToolType) => c<string>('GetDefaultFilename', tool),
  GetDefaultScanPaths: () => c<Record<string, string[] | null> | null>('GetDefaultScanPaths'),
  GetDefaultSubdir: (tool: ToolType) => c<string>('GetDefaultSubdir', tool),
  GetDeviceID: () => c<string>('GetDeviceID'),
  GetExtraDirs: () => c<string[] | null>('GetExtraDirs'),
  GetFullPeerID: () => c<string>('GetFullPeerID'),
  GetKnownTools: () => c<ToolMeta[] | null>('GetKnownTools'),
  GetMCPConfigs: () => c<MCPToolConfig[] | null>('GetMCPConfigs'),
  GetMarketplaceSources: () => c<MarketplaceSource[] | null>('GetMarketplaceSources'),
  GetPeers: () => c<PeerInfo[] | null>('GetPeers'),
  GetPlugins: () => c<PluginToolConfig[] | null>('GetPlugins'),
  GetProjectOverrides: (projectPath: string) => c<string[] | null>('GetProjectOverrides', projectPath),
  GetRecent: () => c<RecentStore | null>('GetRecent'),
  GetSettings: () => c<Settings | null>('GetSettings'),
  GetShareOffers: () => c<ShareOffer[] | null>('GetShareOffers'),
  GetSkills: () => c<Skill[] | null>('GetSkills'),
  GetSyncConflicts: () => c<SyncConflict[] | null>('GetSyncConflicts'),
  GetSyncManifest: () => c<SyncManifest | null>('GetSyncManifest'),
  GetSyncRelays: () => c<SyncRelays | null>('GetSyncRelays'),
  GetSyncStatus: () => c<SyncStatus | null>('GetSyncStatus'),
  GetTeamManagedPaths: () => c<string[] | null>('GetTeamManagedPaths'),
  GetTeamState: () => c<TeamState | null>('GetTeamState'),
  GetTemplates: () => c<SkillTemplate[] | null>('GetTemplates'),
  GetVersion: () => c<string>('GetVersion'),
  Hide: () => c<void>('Hide'),
  InstallMarketplaceSkill: (downloadUrl: string, tool: string, fileName: string) =>
    c<string>('InstallMarketplaceSkill', downloadUrl, tool, fileName),
  IsScannedPath: (path: string) => c<boolean>('IsScannedPath', path),
  IsSkillDisabled: (path: string) => c<boolean>('IsSkillDisabled', path),
  IsTeamManaged: (path: string) => c<boolean>('IsTeamManaged', path),
  ListDisabledSkills: () => c<DisabledSkillInfo[] | null>('ListDisabledSkills'),
  ListProjects: () => c<Project[] | null>('ListProjects'),
  OpenURL: (url: string) => c<void>('OpenURL', url),
  PreviewMarketplaceSkill: (downloadUrl: string) => c<string>('PreviewMarketplaceSkill', downloadUrl),
  ProposeSkillPath: (tool: string, slug: string) => c<string>('ProposeSkillPath', tool, slug),
  ReadSkillFile: (path: string) => c<ReadSkillFileResult | null>('ReadSkillFile', path),
  RemoveDirectory: (dir: string) => c<void>('RemoveDirectory', dir),
  RemoveFromCollection: (collectionId: string, path: string) => c<void>('RemoveFromCollection', collectionId, path),
  RemoveFromSyncManifest: (paths: string[]) => c<void>('RemoveFromSyncManifest', paths),
  RemovePeerByID: (peerId: string) => c<void>('RemovePeerByID', peerId),
  RemoveProject: (projectId: string) => c<void>('RemoveProject', projectId),
  RenameCollection: (collectionId: string, name: string) => c<void>('RenameCollection', collectionId, name),
  RenameProject: (projectId: string, name: string) => c<void>('RenameProject', projectId, name),
  // Answers the file's new path (for a skill folder, the SKILL.md in the renamed folder).
  RenameSkill: (path: string, newName: string) => c<string>('RenameSkill', path, newName),
  ResolveSyncConflict: (path: string, resolution: string) => c<void>('ResolveSyncConflict', path, resolution),
  RestoreTrashedSkill: (trashName: string) => c<string>('RestoreTrashedSkill', trashName),
  RevealInFinder: (path: string) => c<void>('RevealInFinder', path),
  SaveSettings: (settings: Settings) => c<void>('SaveSettings', settings),
  // With the version the editor loaded, the back end refuses ("file changed
  // on disk: PATH") to overwrite a file another program changed, and answers
  // the version it wrote.
  SaveSkill: (path: string, content: string, expected?: string) =>
    expected === undefined
      ? c<string | null>('SaveSkill', path, content)
      : c<string | null>('SaveSkill', path, content, expected),
  SaveSyncRelays: (relays: string[], learn: boolean) => c<void>('SaveSyncRelays', relays, learn),
  ScanProjectSkills: (projectPath: string) => c<Skill[] | null>('ScanProjectSkills', projectPath),
  SearchSkills: (query: string) => c<SearchResult[] | null>('SearchSkills', query),
  SelectDirectory: () => c<string>('SelectDirectory'),
  SelectDirectoryForTool: () => c<string>('SelectDirectoryForTool'),
  SelectProjectDirectory: () => c<string>('SelectProjectDirectory'),
  SetProjectSkillOverride: (projectPath: string, skillPath: string, disabled: boolean) =>
    c<void>('SetProjectSkillOverride', projectPath, skillPath, disabled),
  Show: () => c<void>('Show'),
  SyncFiles: (paths: string[]) => c<SyncFilesResult | null>('SyncFiles', paths),
  TeamSyncNow: () => c<void>('TeamSyncNow'),
  TrashSkill: (path: string) => c<TrashedFile>('TrashSkill', path),
  UpdateSkillMetadata: (path: string, fields: Record<string, string>, expected?: string) =>
    expected === undefined
      ? c<string | null>('UpdateSkillMetadata', path, fields)
      : c<string | null>('UpdateSkillMetadata', path, fields, expected),
  ValidateSkills: () => c<ValidationMap | null>('ValidateSkills'),
  // "open-file-changed" {path} follows when another program changes it; ""
  // stops watching.
  WatchOpenFile: (path: string) => c<void>('WatchOpenFile', path),
};

export type Api = typeof api;
