// In-memory backend for page tests: answers bound methods from a handler
// table (or from deferred promises the test settles), records every call,
// and emits events to the page's listeners.
import type { Bridge, Listener } from '../../src/bridge';
import type { Skill, ToolMeta } from '../../src/types';
import { DEFAULT_SETTINGS } from '../../src/state/useAppSettings';

type Handler = (...args: any[]) => unknown;

export interface Deferred {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

export const TOOLS: ToolMeta[] = [
  { id: 'claude-code', label: 'Claude Code', color: '#d4772c', icon: '\u2B21' },
  { id: 'gemini-cli', label: 'Gemini CLI', color: '#4285f4', icon: '\u25C7' },
  { id: 'cursor', label: 'Cursor', color: '#5c8af0', icon: '\u25C8' },
];

let idSeq = 0;

export function skill(path: string, over: Partial<Skill> = {}): Skill {
  const name = path.split('/').pop()!.replace(/\.[^.]*$/, '');
  return {
    id: `id-${++idSeq}`,
    name,
    path,
    realPath: path,
    tool: 'claude-code',
    tools: [over.tool ?? 'claude-code'],
    category: 'agent',
    content: `# ${name}\n`,
    frontmatter: {},
    modified: 1700000000,
    size: 10,
    directory: '',
    auxiliaryFiles: null,
    ...over,
  };
}

export class FakeBackend implements Bridge {
  calls: { method: string; args: unknown[] }[] = [];
  handlers: Record<string, Handler>;
  private listeners = new Map<string, Set<Listener>>();
  private deferred = new Map<string, Deferred[]>();
  private holding = new Set<string>();

  constructor(overrides: Record<string, Handler> = {}) {
    this.handlers = {
      GetSkills: () => [],
      GetKnownTools: () => TOOLS,
      GetCollections: () => [],
      GetSettings: () => ({ ...DEFAULT_SETTINGS, customPaths: {} }),
      ValidateSkills: () => ({}),
      GetRecent: () => ({ files: [] }),
      GetTemplates: () => [],
      ListDisabledSkills: () => [],
      ListProjects: () => [],
      CheckForUpdate: () => ({ available: false, currentVersion: 'v1', latestVersion: '', downloadURL: '' }),
      GetSyncStatus: () => ({ running: false }),
      GetTeamState: () => ({ server_url: '', org_name: '', org_id: '', connected: false, last_sync: '', managed_files: {} }),
      GetSyncManifest: () => ({ mode: 'selective', syncedPaths: [] }),
      GetSyncConflicts: () => [],
      ...overrides,
    };
  }

  // From now on, calls of `method` wait until the test settles them.
  hold(method: string): void {
    this.holding.add(method);
  }

  release(method: string): void {
    this.holding.delete(method);
  }

  pending(method: string): Deferred[] {
    return this.deferred.get(method) ?? [];
  }

  callsOf(method: string): unknown[][] {
    return this.calls.filter((c) => c.method === method).map((c) => c.args);
  }

  call(method: string, args: unknown[]): Promise<unknown> {
    this.calls.push({ method, args });
    if (this.holding.has(method)) {
      return new Promise((resolve, reject) => {
        const list = this.deferred.get(method) ?? [];
        list.push({ resolve, reject });
        this.deferred.set(method, list);
      });
    }
    const h = this.handlers[method];
    if (!h) return Promise.resolve(null);
    try {
      return Promise.resolve(h(...args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  on(name: string, fn: Listener): void {
    const set = this.listeners.get(name) ?? new Set();
    set.add(fn);
    this.listeners.set(name, set);
  }

  off(name: string, fn?: Listener): void {
    if (!fn) this.listeners.delete(name);
    else this.listeners.get(name)?.delete(fn);
  }

  listenerCount(name: string): number {
    return this.listeners.get(name)?.size ?? 0;
  }

  emit(name: string, payload: unknown = null): void {
    for (const fn of [...(this.listeners.get(name) ?? [])]) fn(payload);
  }
}
