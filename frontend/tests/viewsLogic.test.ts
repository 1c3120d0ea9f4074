import { describe, expect, it } from 'vitest';
import {
  MCP_KIND,
  PLUGIN_KIND,
  envNames,
  groupConfigs,
  pluginUpdatedDate,
  toolColor,
  totalEntries,
} from '../src/lib/configList';
import { afterResolve, conflictFileName, previewText, shownIndex } from '../src/lib/conflicts';
import { failureText, fileExtension, filterMarketplaceSkills, installFilename } from '../src/lib/marketplace';
import { shortenPath, withCustomPath, withoutCustomPath } from '../src/lib/settingsModel';
import type { MarketplaceSkill, MCPServer, MCPToolConfig, PluginInfo, PluginToolConfig, Settings } from '../src/types';

function mp(name: string, path: string): MarketplaceSkill {
  return { name, path, downloadUrl: `http://raw/${path}`, size: 1, source: 's', tool: 'cursor' };
}

describe('installFilename', () => {
  it.each([
    ['Next.js App', 'rules/.cursorrules', 'next.js-app.cursorrules'],
    ['React Hooks', 'rules/react/.cursorrules', 'react-hooks.cursorrules'],
    ['pdf', 'skills/pdf/SKILL.md', 'SKILL.md'],
    ['windsurf', '.windsurfrules', '.windsurfrules'],
    ['My_Rule v2', 'a/.rule.mdc', 'my_rule-v2.mdc'],
    ['Ünïcode Name', 'x/.cursorrules', '-n-code-name.cursorrules'],
    ['python', 'rules/python.mdc', 'python.mdc'],
  ])('%s at %s installs as %s', (name, path, want) => {
    expect(installFilename({ name, path })).toBe(want);
  });
});

describe('filterMarketplaceSkills', () => {
  const list = [mp('Alpha', 'skills/pdf/SKILL.md'), mp('PDF Tools', 'rules/tools.mdc'), mp('beta', 'rules/beta.mdc')];
  it('keeps everything, in order, for a blank filter', () => {
    expect(filterMarketplaceSkills(list, '')).toBe(list);
    expect(filterMarketplaceSkills(list, '   ')).toBe(list);
  });
  it('matches name or path case-insensitively', () => {
    expect(filterMarketplaceSkills(list, 'PDF').map((s) => s.name)).toEqual(['Alpha', 'PDF Tools']);
    expect(filterMarketplaceSkills(list, 'BETA.mdc').map((s) => s.name)).toEqual(['beta']);
    expect(filterMarketplaceSkills(list, 'nothing')).toEqual([]);
  });
  it('does not trim the typed text', () => {
    expect(filterMarketplaceSkills(list, 'pdf ').map((s) => s.name)).toEqual(['PDF Tools']);
  });
});

describe('fileExtension and failureText', () => {
  it.each([
    ['skills/pdf/SKILL.md', '.md'],
    ['rules/.cursorrules', '.cursorrules'],
    ['v1.2/Makefile', ''],
    ['a.tar.gz', '.gz'],
  ])('%s -> %s', (path, ext) => expect(fileExtension(path)).toBe(ext));

  it('uses the error text or the fallback', () => {
    expect(failureText('download returned 404', 'x')).toBe('download returned 404');
    expect(failureText('', 'Install failed')).toBe('Install failed');
    expect(failureText(new Error('boom'), 'x')).toBe('boom');
    expect(failureText(null, 'Failed to fetch')).toBe('Failed to fetch');
  });
});

describe('settings helpers', () => {
  const base: Settings = {
    customPaths: null,
    theme: 'dark',
    scanOnStartup: true,
    runInBackground: false,
    lastUpdateCheck: 5,
    dismissedVersion: 'v9',
  };

  it('shortens paths over 55 characters to "..." and the last 52', () => {
    const p55 = '/' + 'a'.repeat(54);
    expect(shortenPath(p55)).toBe(p55);
    const p80 = '/home/user/' + 'x'.repeat(60) + '/skills/abc';
    expect(p80.length).toBe(82);
    const s = shortenPath(p80);
    expect(s).toBe('...' + p80.slice(-52));
    expect(s.length).toBe(55);
  });

  it('appends a new directory to a fresh map, keeping the rest of the record', () => {
    const next = withCustomPath(base, 'cursor', '/data/skills')!;
    expect(next.customPaths).toEqual({ cursor: ['/data/skills'] });
    expect(next.lastUpdateCheck).toBe(5);
    expect(next.dismissedVersion).toBe('v9');
    expect(base.customPaths).toBeNull();
    const again = withCustomPath({ ...next, customPaths: { ...next.customPaths, cursor: null } }, 'cursor', '/x');
    expect(again!.customPaths!.cursor).toEqual(['/x']);
  });

  it('refuses a duplicate and removes one path without touching others', () => {
    const s: Settings = { ...base, customPaths: { cursor: ['/a', '/b'], kiro: ['/a'] } };
    expect(withCustomPath(s, 'cursor', '/a')).toBeNull();
    const r = withoutCustomPath(s, 'cursor', '/a');
    expect(r.customPaths).toEqual({ cursor: ['/b'], kiro: ['/a'] });
    expect(s.customPaths!.cursor).toEqual(['/a', '/b']);
  });
});

function server(name: string, over: Partial<MCPServer> = {}): MCPServer {
  return { name, command: '', args: [], tool: 'cursor', source: '/h/.cursor/mcp.json', ...over };
}

function mcp(tool: string, exists: boolean, servers: MCPServer[]): MCPToolConfig {
  return { tool, label: tool, path: `/h/${tool}.json`, exists, servers };
}

describe('MCP and plugin groups', () => {
  const configs = [
    mcp('claude-code', true, [server('fs', { command: 'npx', args: ['-y', 'fs'] }), server('web', { url: 'https://mcp.example/npx' })]),
    mcp('cursor', true, [server('db', { command: 'uvx' })]),
    mcp('kiro', true, []),
    mcp('amp', false, []),
  ];

  it('reports status per tool without a filter and counts every entry', () => {
    const groups = groupConfigs(MCP_KIND, configs, '');
    expect(groups.map((g) => g.status)).toEqual(['2 servers', '1 server', 'not configured', 'not installed']);
    expect(totalEntries(MCP_KIND, configs)).toBe(3);
  });

  it('a file that could not be read says so and why, not "not configured"', () => {
    const broken = { ...mcp('cursor', true, []), error: 'invalid JSON: unexpected end of input' };
    expect(groupConfigs(MCP_KIND, [broken], '')[0].status).toBe('could not be read: invalid JSON: unexpected end of input');
  });

  it('filters entries by name, command or url and keeps every tool', () => {
    const groups = groupConfigs(MCP_KIND, configs, 'NPX');
    expect(groups).toHaveLength(4);
    expect(groups[0].entries.map((s) => s.name)).toEqual(['fs', 'web']);
    expect(groups[1].entries).toEqual([]);
    expect(groups[1].status).toBe('not configured');
    expect(groups[3].status).toBe('not installed');
    expect(groupConfigs(MCP_KIND, configs, 'db')[1].status).toBe('1 server');
  });

  it('tolerates null lists', () => {
    const odd = [{ tool: 'x', label: 'X', path: '', exists: true, servers: null as unknown as MCPServer[] }];
    expect(groupConfigs(MCP_KIND, odd, 'a')[0].status).toBe('not configured');
    expect(totalEntries(MCP_KIND, odd)).toBe(0);
  });

  it('filters plugins by name or marketplace with their own texts', () => {
    const p = (name: string, marketplace: string): PluginInfo => ({
      name, marketplace, version: '', scope: '', installPath: '', installedAt: '', lastUpdated: '',
    });
    const plugins: PluginToolConfig[] = [
      { tool: 'claude-code', label: 'Claude Code', available: true, plugins: [p('lint', 'official'), p('fmt', 'community')] },
      { tool: 'codex', label: 'Codex', available: false, plugins: [] },
      { tool: 'opencode', label: 'OpenCode', available: true, plugins: [] },
    ];
    expect(groupConfigs(PLUGIN_KIND, plugins, '').map((g) => g.status)).toEqual(['2 plugins', 'no plugin system', 'no plugins installed']);
    expect(groupConfigs(PLUGIN_KIND, plugins, 'COMM')[0].entries.map((e) => e.name)).toEqual(['fmt']);
  });

  it.each([
    [MCP_KIND, 'claude-desktop', '#d4772c'],
    [MCP_KIND, 'copilot-intellij', '#f0c040'],
    [MCP_KIND, 'codex', '#6b7280'],
    [MCP_KIND, 'constructor', '#6b7280'],
    [PLUGIN_KIND, 'codex', '#38bdf8'],
    [PLUGIN_KIND, 'cursor', '#6b7280'],
    [PLUGIN_KIND, 'gemini-cli', '#4285f4'],
  ] as const)('colour of %#', (kind, tool, colour) => {
    expect(toolColor(kind as typeof MCP_KIND, tool)).toBe(colour);
  });

  it('gives env names only and the plugin date or nothing', () => {
    expect(envNames({ A: '\u2022\u2022\u2022', B: 'secret-value' })).toBe('A, B');
    expect(envNames(undefined)).toBe('');
    const when = new Date('2025-03-04T10:00:00Z').toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
    expect(pluginUpdatedDate({ lastUpdated: '', installedAt: '2025-03-04T10:00:00Z' })).toBe(when);
    expect(pluginUpdatedDate({ lastUpdated: '2025-03-04T10:00:00Z', installedAt: 'garbage' })).toBe(when);
    expect(pluginUpdatedDate({ lastUpdated: '', installedAt: '' })).toBeNull();
    expect(pluginUpdatedDate({ lastUpdated: 'not a date', installedAt: '2025-03-04' })).toBeNull();
  });
});

describe('conflict helpers', () => {
  it('shows the stored index or the last entry', () => {
    expect(shownIndex(0, 3)).toBe(0);
    expect(shownIndex(2, 3)).toBe(2);
    expect(shownIndex(5, 3)).toBe(2);
    expect(shownIndex(1, 1)).toBe(0);
    expect(shownIndex(0, 0)).toBe(-1);
  });

  it('names a conflict by its last segment', () => {
    expect(conflictFileName('~/.claude/agents/a.md')).toBe('a.md');
    expect(conflictFileName('~/dir/')).toBe('~/dir/');
    expect(conflictFileName('plain')).toBe('plain');
  });

  it('cuts previews after 500 characters', () => {
    expect(previewText('')).toBe('(empty)');
    expect(previewText(undefined)).toBe('(empty)');
    const t500 = 'x'.repeat(500);
    expect(previewText(t500)).toBe(t500);
    expect(previewText(t500 + 'y')).toBe(t500 + '\n\u2026 (truncated)');
    // Characters, not UTF-16 units: an astral character counts once.
    const astral = '\u{1F600}'.repeat(500);
    expect(previewText(astral)).toBe(astral);
    expect(previewText(astral + 'z')).toBe(astral + '\n\u2026 (truncated)');
  });

  it.each([
    [0, 1, { close: true }],
    [0, 3, { close: false, index: 0 }],
    [1, 3, { close: false, index: 1 }],
    [2, 3, { close: false, index: 1 }],
    [7, 3, { close: false, index: 1 }],
    [1, 2, { close: false, index: 0 }],
  ])('after resolving index %i of %i', (index, len, want) => {
    expect(afterResolve(index, len)).toEqual(want);
  });
});
