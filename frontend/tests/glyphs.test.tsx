// Every character the page itself draws must lie in the bundled fonts
// (IBM Plex Sans and Mono, the subsets main.tsx imports): anything else
// falls back to whatever the machine has, and on a machine without emoji or
// symbol fonts shows as an empty box. Symbols are inline SVG (Glyph).
// The ranges are read from the bundled font faces themselves (the tests run
// from the front end's folder).
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { readFileSync } from 'node:fs';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../src/bridge';
import { AppShell } from '../src/components/AppShell';
import { ErrorBoundary } from '../src/components/ErrorBoundary';
import { loadSkillEditor } from '../src/components/LazySkillEditor';
import { loadViews } from '../src/components/lazyViews';
import { TeamSection } from '../src/components/TeamSection';
import { FakeBackend, skill } from './support/fakeBackend';

function bundledRanges(): [number, number][] {
  const out: [number, number][] = [];
  for (const font of ['ibm-plex-sans', 'ibm-plex-mono']) {
    const text = readFileSync(`node_modules/@fontsource/${font}/400.css`, 'utf8');
    for (const m of text.matchAll(/unicode-range:([^;]+);/g)) {
      for (const part of m[1].split(',')) {
        const [a, b] = part.trim().replace(/^U\+/i, '').split('-');
        out.push([parseInt(a, 16), parseInt(b ?? a, 16)]);
      }
    }
  }
  return out;
}

const RANGES = bundledRanges();

// The characters of `root`'s text, placeholders, values and options that no
// bundled face covers, as "U+XXXX c".
function uncovered(root: ParentNode): string[] {
  const texts: string[] = [];
  const walker = document.createTreeWalker(root as Node, NodeFilter.SHOW_TEXT);
  // Text inside an editor shows the user's file, not the page's own words.
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!(n.parentElement?.closest('.cm-content, [data-testid="markdown-preview"]'))) texts.push(n.textContent ?? '');
  }
  for (const el of root.querySelectorAll<HTMLInputElement>('input, textarea')) texts.push(el.placeholder ?? '', el.value ?? '');
  const bad = new Set<string>();
  for (const t of texts) {
    for (const ch of t) {
      const cp = ch.codePointAt(0)!;
      if (cp < 0x20) continue;
      if (!RANGES.some(([a, b]) => cp >= a && cp <= b)) bad.add(`U+${cp.toString(16).toUpperCase().padStart(4, '0')} ${ch}`);
    }
  }
  return [...bad];
}

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

beforeAll(async () => {
  // jsdom has no layout; CodeMirror measures text ranges.
  const empty = () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
  Range.prototype.getClientRects ??= empty;
  Range.prototype.getBoundingClientRect ??= () => new DOMRect();
  await loadSkillEditor();
  await loadViews();
});

afterEach(() => {
  cleanup();
  setBridge(null);
});

describe('the check itself', () => {
  it('knows the bundled ranges and flags symbols outside them', () => {
    expect(RANGES.length).toBeGreaterThan(5);
    const div = document.createElement('div');
    div.textContent = 'Plain words \u2014 \u201Cquoted\u201D \u2026 \u00D7 \u2212 \u2193';
    expect(uncovered(div)).toEqual([]);
    div.textContent = '\u26A0 \u2715 \u{1F517} \u25BE';
    expect(uncovered(div)).toEqual(['U+26A0 \u26A0', 'U+2715 \u2715', 'U+1F517 \u{1F517}', 'U+25BE \u25BE']);
  });
});

describe('the main screens draw no character outside the bundled fonts', () => {
  const A = '/home/u/.claude/agents/a.md';
  const B = '/home/u/.cursor/rules/b.mdc';
  const C = '/home/u/.claude/skills/c/SKILL.md';

  function backend() {
    return new FakeBackend({
      GetSkills: () => [
        skill(A, { content: '---\nname: a\n---\n# A\n', frontmatter: { name: 'a' }, tools: ['claude-code', 'cursor'] }),
        skill(B, { tool: 'cursor', category: 'rule' }),
        skill(C, { category: 'skill', directory: '/home/u/.claude/skills/c' }),
      ],
      ValidateSkills: () => ({ [A]: [{ path: A, type: 'large-file', message: 'File exceeds 100KB' }] }),
      ReadSkillFile: () => ({ content: '---\nname: a\n---\n# A\n', size: 20, language: 'markdown', version: 'v1' }),
      GetCollections: () => [{ id: 'c1', name: 'Review', skillPaths: [A], created: 1, modified: 1 }],
      ListProjects: () => [{ id: 'p1', path: '/home/u/proj', name: 'proj', addedAt: 1 }],
      GetRecent: () => ({ files: [{ path: A, name: 'a', tool: 'claude-code', openedAt: 1 }] }),
      GetSyncStatus: () => ({ running: true, connectedPeers: 1 }),
      GetSyncManifest: () => ({ mode: 'selective', syncedPaths: ['~/.claude/agents/a.md'] }),
      GetSyncConflicts: () => [{ path: B, localHash: 'l', remoteHash: 'r', remoteDevice: 'd', detectedAt: 1 }],
      CheckForUpdate: () => ({ available: true, currentVersion: 'v1', latestVersion: 'v2', downloadURL: 'http://127.0.0.1/x' }),
      GetTeamState: () => ({
        server_url: 'http://127.0.0.1:1/',
        org_name: 'Org',
        org_id: 'o',
        connected: true,
        last_sync: '2026-01-01T00:00:00Z',
        managed_files: { '.claude/agents/a.md': { path: '.claude/agents/a.md', sha256: 'x', version: 1, tool: 'claude-code' } },
      }),
      ListMCPConfigs: () => [{ tool: 'cursor', configPath: '/home/u/.cursor/mcp.json', servers: [{ name: 's', command: 'x' }] }],
      ListPlugins: () => [],
      GetMarketplaces: () => [],
    });
  }

  it('sidebar, editor with metadata, every view and the settings', async () => {
    setBridge(backend());
    render(<AppShell />);
    await flush();
    expect(screen.getAllByTestId('skill-row').length).toBe(3);
    expect(uncovered(document.body)).toEqual([]);

    fireEvent.click(document.querySelector(`[data-testid="skill-row"][data-path="${A}"]`)!);
    await flush();
    await flush();
    expect(screen.getByTestId('skill-editor')).toBeTruthy();
    expect(uncovered(document.body)).toEqual([]);
    fireEvent.click(screen.getByTestId('mode-edit'));
    await flush();
    expect(screen.getAllByTestId('toolbar-button').length).toBeGreaterThan(10);
    expect(uncovered(document.body)).toEqual([]);

    fireEvent.contextMenu(document.querySelector(`[data-testid="skill-row"][data-path="${A}"]`)!);
    expect(uncovered(document.body)).toEqual([]);
    fireEvent.keyDown(window, { key: 'Escape' });

    const shown: Record<string, string> = {
      'open-mcp': 'mcp-view',
      'open-plugins': 'plugins-view',
      'open-marketplace': 'marketplace-view',
      'open-settings': 'settings-view',
      'new-skill-button': 'new-skill-dialog',
    };
    for (const [view, id] of Object.entries(shown)) {
      fireEvent.click(screen.getByTestId(view));
      await flush();
      expect(screen.getByTestId(id)).toBeTruthy();
      expect([view, ...uncovered(document.body)]).toEqual([view]);
    }
  });

  it('the team list and the error screen', async () => {
    setBridge(backend());
    render(<TeamSection />);
    await flush();
    fireEvent.click(screen.getByTestId('team-file-count'));
    expect(screen.getAllByTestId('team-file').length).toBe(1);
    expect(uncovered(document.body)).toEqual([]);
    cleanup();

    const quiet = (e: ErrorEvent) => e.preventDefault();
    window.addEventListener('error', quiet);
    const spy = console.error;
    console.error = () => undefined;
    function Boom(): never {
      throw new Error('boom');
    }
    render(
      <ErrorBoundary>
        <Boom />
      </ErrorBoundary>,
    );
    console.error = spy;
    window.removeEventListener('error', quiet);
    expect(screen.getByText('Something went wrong')).toBeTruthy();
    expect(uncovered(document.body)).toEqual([]);
  });
});
