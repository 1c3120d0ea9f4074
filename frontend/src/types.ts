// Records exchanged with the backend, with the JSON keys the backend sends.
// Lists the backend may leave absent arrive as null; callers treat null as
// empty.

export type ToolType =
  | 'claude-code'
  | 'gemini-cli'
  | 'cursor'
  | 'kiro'
  | 'windsurf'
  | 'copilot'
  | 'aider'
  | 'amp'
  | 'codex'
  | 'unknown';

export type Category = 'config' | 'rule' | 'agent' | 'command' | 'skill';

export interface ToolMeta {
  id: string;
  label: string;
  color: string;
  icon: string;
}

export interface AuxFile {
  path: string;
  relPath: string;
  type: 'markdown' | 'script' | 'code' | 'other' | string;
}

export interface Skill {
  id: string;
  name: string;
  path: string;
  realPath: string;
  tool: ToolType;
  tools: ToolType[];
  category: Category | '';
  content: string;
  frontmatter: Record<string, string>;
  modified: number;
  size: number;
  directory: string;
  auxiliaryFiles: AuxFile[] | null;
  // The bytes' version when read, for saves that must not overwrite a
  // change made elsewhere (absent from older back ends).
  version?: string;
  // Set on a copy that "Keep both" wrote beside a file: that file's path.
  conflictOf?: string;
}

export interface Settings {
  customPaths: Record<string, string[] | null> | null;
  theme: string;
  scanOnStartup: boolean;
  runInBackground: boolean;
  lastUpdateCheck: number;
  dismissedVersion: string;
}

export interface SearchResult {
  path: string;
  name: string;
  tool: string;
  line: number;
  content: string;
  match: string;
}

export interface ValidationWarning {
  path: string;
  type: string;
  message: string;
}

export type ValidationMap = Record<string, ValidationWarning[] | null>;

export interface Collection {
  id: string;
  name: string;
  skillPaths: string[] | null;
  created: number;
  modified: number;
}

export interface DisabledSkillInfo {
  originalPath: string;
  tool: string;
  disabledAt: number;
  name: string;
  size: number;
  category?: Category | '';
}

// A file moved to the desktop trash, and where it came from.
export interface TrashedFile {
  trashName: string;
  originalPath: string;
}

export interface Project {
  id: string;
  path: string;
  name: string;
  addedAt: number;
}

export interface RecentFile {
  path: string;
  name: string;
  tool: string;
  openedAt: number;
}

export interface RecentStore {
  files: RecentFile[] | null;
}

export interface SkillTemplate {
  id: string;
  name: string;
  description: string;
  tool: ToolType;
  category: Category;
  content: string;
}

export interface UpdateInfo {
  available: boolean;
  currentVersion: string;
  latestVersion: string;
  downloadURL: string;
}

export interface ReadSkillFileResult {
  content: string;
  size: number;
  language: string;
  // What was read, to save against (absent from older back ends).
  version?: string;
}

export interface MarketplaceSource {
  id: string;
  name: string;
  repo: string;
  branch: string;
  basePath: string;
  tool: ToolType;
}

export interface MarketplaceSkill {
  name: string;
  path: string;
  downloadUrl: string;
  size: number;
  source: string;
  tool: ToolType;
}

export interface MCPServer {
  name: string;
  command: string;
  args: string[];
  env?: Record<string, string>;
  url?: string;
  tool: string;
  source: string;
}

export interface MCPToolConfig {
  tool: string;
  label: string;
  path: string;
  exists: boolean;
  servers: MCPServer[];
  // Why an existing file could not be read as a configuration.
  error?: string;
}

export interface PluginInfo {
  name: string;
  marketplace: string;
  version: string;
  scope: string;
  installPath: string;
  installedAt: string;
  lastUpdated: string;
}

export interface PluginToolConfig {
  tool: string;
  label: string;
  available: boolean;
  plugins: PluginInfo[];
}

export interface PeerInfo {
  id: string;
  humanId: string;
  name: string;
  pairedAt: number;
  lastSeen: number;
  connected: boolean;
}

// Files a paired device syncs that this one does not yet (GetShareOffers).
export interface ShareOffer {
  peerId: string;
  device: string;
  paths: string[];
}

// What SyncFiles reports: how many paired devices got the announcement.
export interface SyncFilesResult {
  delivered: number;
}

export interface SyncConflict {
  path: string;
  localHash: string;
  remoteHash: string;
  remotePeer: string;
  detectedAt: number;
  localContent: string;
  remoteContent: string;
}

export interface SyncManifest {
  mode: string;
  syncedPaths: string[] | null;
}

// The relays sync reserves with: those the user names, whether relays found
// on the network are used too, and what overrides the setting.
export interface SyncRelays {
  relays: string[];
  learn: boolean;
  overridden: boolean; // QUILLBAY_RELAYS names the relays instead
  sandbox: boolean; // only named relays are used
}

export interface SyncStatus {
  running: boolean;
  peerId?: string;
  humanId?: string;
  totalPeers?: number;
  connectedPeers?: number;
  trackedFiles?: number;
  [key: string]: unknown;
}

export interface ManagedFile {
  path: string;
  sha256: string;
  version: number;
  tool: string;
}

export interface TeamState {
  server_url: string;
  token?: string;
  org_name: string;
  org_id: string;
  connected: boolean;
  last_sync: string;
  managed_files: Record<string, ManagedFile> | null;
}

// Event payloads.
export interface FileChangedEvent {
  path: string;
  op: string;
}
export interface PeerPathEvent {
  path: string;
  peerId: string;
}
export interface SyncDiscoveryEvent {
  peerId: string;
  event: string;
}
export interface TeamConnectedEvent {
  org: string;
}
