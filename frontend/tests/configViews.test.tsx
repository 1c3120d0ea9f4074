import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { McpServersView } from '../src/components/McpServersView';
import { PluginsView } from '../src/components/PluginsView';
import type { MCPServer, MCPToolConfig, PluginInfo, PluginToolConfig } from '../src/types';

function server(name: string, over: Partial<MCPServer> = {}): MCPServer {
  return { name, command: '', args: [], tool: 'cursor', source: '/home/u/.cursor/mcp.json', ...over };
}

const MCP: MCPToolConfig[] = [
  { tool: 'claude-desktop', label: 'Claude Desktop', path: '/home/u/.config/Claude/claude_desktop_config.json', exists: false, servers: [] },
  {
    tool: 'cursor',
    label: 'Cursor',
    path: '/home/u/.cursor/mcp.json',
    exists: true,
    servers: [
      server('files', { command: 'npx', args: ['-y', '@mcp/fs', '/tmp'], env: { API_KEY: '\u2022\u2022\u2022', TOKEN: 'leaked-secret' } }),
      server('remote', { url: 'https://example.test/npx-bridge' }),
      server('py', { command: 'uvx', args: ['mcp-py'] }),
    ],
  },
  { tool: 'kiro', label: 'Kiro', path: '/home/u/.kiro/settings/mcp.json', exists: true, servers: [] },
];

function plugin(name: string, over: Partial<PluginInfo> = {}): PluginInfo {
  return { name, marketplace: '', version: '', scope: '', installPath: '', installedAt: '', lastUpdated: '', ...over };
}

const PLUGINS: PluginToolConfig[] = [
  {
    tool: 'claude-code',
    label: 'Claude Code',
    available: true,
    plugins: [
      plugin('lint', { marketplace: 'official', scope: 'user', version: '1.2.0', installedAt: '2025-03-04T10:00:00Z' }),
      plugin('lint', { marketplace: 'official', scope: 'project' }),
      plugin('fmt', { lastUpdated: 'yesterday' }),
    ],
  },
  { tool: 'codex', label: 'Codex', available: false, plugins: [] },
  { tool: 'opencode', label: 'OpenCode', available: true, plugins: [] },
];

function group(tool: string): HTMLElement {
  return document.querySelector(`[data-testid="config-group"][data-tool="${tool}"]`) as HTMLElement;
}

function cards(tool: string, testId: string): string[] {
  return within(group(tool))
    .queryAllByTestId(testId)
    .map((c) => c.getAttribute('data-name')!);
}

function filter(text: string) {
  fireEvent.change(screen.getByTestId('config-filter'), { target: { value: text } });
}

afterEach(cleanup);

describe('McpServersView', () => {
  it('shows title, total, per-tool status, dots, chevrons and the path line', () => {
    render(<McpServersView configs={MCP} onClose={() => undefined} onRefresh={() => undefined} />);
    const view = screen.getByTestId('mcp-view');
    expect(view.textContent).toContain('MCP Servers');
    expect(view.querySelector('.qb-view-glyph svg')?.getAttribute('data-glyph')).toBe('hexagon');
    expect(screen.getByTestId('config-total').textContent).toBe('3 servers');
    expect((screen.getByTestId('config-filter') as HTMLInputElement).placeholder).toBe('Filter servers...');
    const status = (t: string) => within(group(t)).getByTestId('config-status').textContent;
    expect(status('claude-desktop')).toBe('not installed');
    expect(status('cursor')).toBe('3 servers');
    expect(status('kiro')).toBe('not configured');
    expect(within(group('cursor')).getByTestId('config-dot').style.background).toBe('rgb(92, 138, 240)');
    expect(within(group('kiro')).getByTestId('config-dot').style.opacity).toBe('0.4');
    expect(within(group('kiro')).queryByTestId('config-chevron')).toBeNull();
    const path = within(group('claude-desktop')).getByTestId('config-path');
    expect(path.textContent).toBe('/home/u/.config/Claude/claude_desktop_config.json');
    expect(path.getAttribute('title')).toBe('/home/u/.config/Claude/claude_desktop_config.json');
  });

  it('shows command, args, url and env names, never env values', () => {
    render(<McpServersView configs={MCP} onClose={() => undefined} onRefresh={() => undefined} />);
    const files = document.querySelector('[data-testid="mcp-server-card"][data-name="files"]') as HTMLElement;
    expect(within(files).getByTestId('card-command').textContent).toBe('commandnpx');
    expect(within(files).getByTestId('card-args').textContent).toBe('args-y @mcp/fs /tmp');
    expect(within(files).getByTestId('card-env').textContent).toBe('envAPI_KEY, TOKEN');
    expect(within(files).queryByTestId('card-url')).toBeNull();
    const all = screen.getByTestId('mcp-view').innerHTML;
    expect(all).not.toContain('leaked-secret');
    expect(all).not.toContain('\u2022');
    const remote = document.querySelector('[data-testid="mcp-server-card"][data-name="remote"]') as HTMLElement;
    expect(within(remote).queryByTestId('card-command')).toBeNull();
    expect(within(remote).queryByTestId('card-args')).toBeNull();
    expect(within(remote).getByTestId('card-url').textContent).toBe('urlhttps://example.test/npx-bridge');
  });

  it('filters by name, command or url; the total stays unfiltered', () => {
    render(<McpServersView configs={MCP} onClose={() => undefined} onRefresh={() => undefined} />);
    filter('NPX');
    expect(cards('cursor', 'mcp-server-card')).toEqual(['files', 'remote']);
    expect(within(group('cursor')).getByTestId('config-status').textContent).toBe('2 servers');
    expect(screen.getByTestId('config-total').textContent).toBe('3 servers');
    filter('uvx');
    expect(cards('cursor', 'mcp-server-card')).toEqual(['py']);
    filter('nothing-here');
    expect(within(group('cursor')).getByTestId('config-status').textContent).toBe('not configured');
    expect(screen.getAllByTestId('config-group')).toHaveLength(3);
    expect(screen.getByTestId('config-no-match').textContent).toBe('No servers match "nothing-here"');
    filter('');
    expect(screen.queryByTestId('config-no-match')).toBeNull();
  });

  it('collapses a group with entries only; refresh and close call back', () => {
    const onRefresh = vi.fn();
    const onClose = vi.fn();
    render(<McpServersView configs={MCP} onClose={onClose} onRefresh={onRefresh} />);
    const head = within(group('cursor')).getByTestId('config-group-header');
    fireEvent.click(head);
    expect(cards('cursor', 'mcp-server-card')).toEqual([]);
    expect(head.getAttribute('data-collapsed')).toBe('true');
    fireEvent.click(head);
    expect(cards('cursor', 'mcp-server-card')).toHaveLength(3);
    const absent = within(group('claude-desktop')).getByTestId('config-group-header');
    fireEvent.click(absent);
    expect(absent.getAttribute('data-collapsed')).toBe('false');
    const refresh = screen.getByTestId('config-refresh');
    expect(refresh.getAttribute('title')).toBe('Refresh');
    fireEvent.click(refresh);
    fireEvent.click(screen.getByTestId('mcp-view-close'));
    expect(onRefresh).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('renders an empty list with only header and filter', () => {
    render(<McpServersView configs={[]} onClose={() => undefined} onRefresh={() => undefined} />);
    expect(screen.getByTestId('config-total').textContent).toBe('0 servers');
    expect(screen.queryAllByTestId('config-group')).toHaveLength(0);
  });
});

describe('PluginsView', () => {
  it('uses its own texts, statuses and colours', () => {
    render(<PluginsView configs={PLUGINS} onClose={() => undefined} onRefresh={() => undefined} />);
    expect(screen.getByTestId('plugins-view').textContent).toContain('Plugins');
    expect(screen.getByTestId('plugins-view').querySelector('.qb-view-glyph svg')?.getAttribute('data-glyph')).toBe('diamond-dot');
    expect(screen.getByTestId('config-total').textContent).toBe('3 plugins');
    expect((screen.getByTestId('config-filter') as HTMLInputElement).placeholder).toBe('Filter plugins...');
    const status = (t: string) => within(group(t)).getByTestId('config-status').textContent;
    expect(status('claude-code')).toBe('3 plugins');
    expect(status('codex')).toBe('no plugin system');
    expect(status('opencode')).toBe('no plugins installed');
    expect(screen.queryAllByTestId('config-path')).toHaveLength(0);
    expect(within(group('claude-code')).getByTestId('config-dot').style.background).toBe('rgb(212, 119, 44)');
  });

  it('shows version, marketplace and scope, and the updated date only when valid', () => {
    render(<PluginsView configs={PLUGINS} onClose={() => undefined} onRefresh={() => undefined} />);
    const [userLint, projectLint] = Array.from(document.querySelectorAll('[data-testid="plugin-card"][data-name="lint"]')) as HTMLElement[];
    expect(userLint.textContent).toContain('v1.2.0');
    expect(within(userLint).getByTestId('card-origin').textContent).toBe('official \u00B7 user');
    const date = new Date('2025-03-04T10:00:00Z').toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
    expect(within(userLint).getByTestId('card-updated').textContent).toBe('updated' + date);
    expect(within(projectLint).queryByTestId('card-updated')).toBeNull();
    expect(projectLint.textContent).not.toContain('v');
    const fmt = document.querySelector('[data-testid="plugin-card"][data-name="fmt"]') as HTMLElement;
    expect(within(fmt).queryByTestId('card-origin')).toBeNull();
    expect(within(fmt).queryByTestId('card-updated')).toBeNull();
  });

  it('filters by name or marketplace and reports no match', () => {
    render(<PluginsView configs={PLUGINS} onClose={() => undefined} onRefresh={() => undefined} />);
    filter('OFFICIAL');
    expect(cards('claude-code', 'plugin-card')).toEqual(['lint', 'lint']);
    filter('user');
    expect(screen.getByTestId('config-no-match').textContent).toBe('No plugins match "user"');
    expect(within(group('claude-code')).getByTestId('config-status').textContent).toBe('no plugins installed');
  });
});
