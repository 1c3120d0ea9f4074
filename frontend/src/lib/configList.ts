// The data side of the two read-only overview pages (MCP servers and
// plugins): one description per page of how its records are read, matched,
// counted and labelled, and the filtering and status rules they share.
import type { MCPServer, MCPToolConfig, PluginInfo, PluginToolConfig } from '../types';
import { counted } from './format';
import type { GlyphName } from '../components/Glyph';

export const DEFAULT_TOOL_COLOR = '#6b7280';

export interface ConfigKind<R, E> {
  testId: string;
  glyph: GlyphName;
  title: string;
  // Noun of the counts: "server" or "plugin".
  unit: string;
  placeholder: string;
  emptyStatus: string;
  absentStatus: string;
  noMatchPrefix: string;
  colors: Readonly<Record<string, string>>;
  entries(record: R): E[];
  present(record: R): boolean;
  // Fields compared with the lower-cased filter text.
  fields(entry: E): (string | undefined)[];
  // The line under a group header, or null for none.
  pathLine(record: R): string | null;
  entryKey(entry: E, index: number): string;
}

export const MCP_KIND: ConfigKind<MCPToolConfig, MCPServer> = {
  testId: 'mcp-view',
  glyph: 'hexagon',
  title: 'MCP Servers',
  unit: 'server',
  placeholder: 'Filter servers...',
  emptyStatus: 'not configured',
  absentStatus: 'not installed',
  noMatchPrefix: 'No servers match ',
  colors: {
    'claude-desktop': '#d4772c',
    'claude-code': '#d4772c',
    cursor: '#5c8af0',
    windsurf: '#3ecf8e',
    copilot: '#f0c040',
    'copilot-intellij': '#f0c040',
    kiro: '#ff9900',
    'gemini-cli': '#4285f4',
    amp: '#f97316',
  },
  entries: (r) => r.servers ?? [],
  present: (r) => !!r.exists,
  fields: (s) => [s.name, s.command, s.url],
  pathLine: (r) => r.path,
  entryKey: (s, i) => `${s.name}\u0000${i}`,
};

export const PLUGIN_KIND: ConfigKind<PluginToolConfig, PluginInfo> = {
  testId: 'plugins-view',
  glyph: 'diamond-dot',
  title: 'Plugins',
  unit: 'plugin',
  placeholder: 'Filter plugins...',
  emptyStatus: 'no plugins installed',
  absentStatus: 'no plugin system',
  noMatchPrefix: 'No plugins match ',
  colors: {
    'claude-code': '#d4772c',
    'gemini-cli': '#4285f4',
    codex: '#38bdf8',
    opencode: '#6b7280',
  },
  entries: (r) => r.plugins ?? [],
  present: (r) => !!r.available,
  fields: (p) => [p.name, p.marketplace],
  pathLine: () => null,
  // A plugin installed in two scopes appears twice under one name.
  entryKey: (p, i) => `${p.name}\u0000${p.scope}\u0000${i}`,
};

export function toolColor<R, E>(kind: ConfigKind<R, E>, tool: string): string {
  return Object.prototype.hasOwnProperty.call(kind.colors, tool) ? kind.colors[tool] : DEFAULT_TOOL_COLOR;
}

export interface ConfigGroup<R, E> {
  record: R;
  // The entries left after filtering (all of them without a filter).
  entries: E[];
  present: boolean;
  status: string;
}

// Every record stays; a non-blank filter reduces each record's entries to
// those with a field containing it, compared case-insensitively.
export function groupConfigs<R, E>(kind: ConfigKind<R, E>, records: readonly R[], filter: string): ConfigGroup<R, E>[] {
  const q = filter.trim() === '' ? null : filter.toLowerCase();
  return records.map((record) => {
    const all = kind.entries(record);
    const entries = q === null ? all : all.filter((e) => kind.fields(e).some((f) => !!f && f.toLowerCase().includes(q)));
    const present = kind.present(record);
    const error = (record as { error?: unknown }).error;
    const status =
      typeof error === 'string' && error !== ''
        ? `could not be read: ${error}`
        : !present
          ? kind.absentStatus
          : entries.length > 0
            ? counted(entries.length, kind.unit)
            : kind.emptyStatus;
    return { record, entries, present, status };
  });
}

// All entries of all records, unfiltered.
export function totalEntries<R, E>(kind: ConfigKind<R, E>, records: readonly R[]): number {
  return records.reduce((n, r) => n + kind.entries(r).length, 0);
}

// The "updated" date of a plugin: `lastUpdated`, else `installedAt`, as a
// local date ("Mar 4, 2025"); null when neither is set or it is no date.
export function pluginUpdatedDate(p: Pick<PluginInfo, 'lastUpdated' | 'installedAt'>): string | null {
  const text = p.lastUpdated || p.installedAt;
  if (!text) return null;
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return null;
  return d.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

// The names of a server's environment variables; their values (masked by
// the backend anyway) are never shown.
export function envNames(env: Record<string, string> | null | undefined): string {
  return env ? Object.keys(env).join(', ') : '';
}
