import { describe, expect, it } from 'vitest';
import {
  clampWidth,
  groupSkills,
  manifestCovers,
  projectGlobalSkills,
  syncMarkFor,
  visibleSkills,
} from '../src/lib/sidebarModel';
import type { Collection } from '../src/types';
import { skill, TOOLS } from './support/fakeBackend';

const col = (id: string, paths: string[]): Collection => ({ id, name: id, skillPaths: paths, created: 1, modified: 1 });

describe('visibleSkills', () => {
  const a = skill('/h/a.md', { name: 'Alpha', content: 'hello WORLD' });
  const b = skill('/h/b.md', { name: 'Beta', content: 'nothing' });
  const c = skill('/h/c.md', { name: 'Gamma x', content: '' });

  it('filters by the active collection, then by name or content case-insensitively', () => {
    const cols = [col('c1', ['/h/a.md', '/h/b.md'])];
    expect(visibleSkills([a, b, c], cols, 'c1', '').map((s) => s.name)).toEqual(['Alpha', 'Beta']);
    expect(visibleSkills([a, b, c], cols, 'c1', 'world').map((s) => s.name)).toEqual(['Alpha']);
    expect(visibleSkills([a, b, c], cols, null, 'BET').map((s) => s.name)).toEqual(['Beta']);
  });

  it('ignores an active collection that no longer exists', () => {
    expect(visibleSkills([a, b], [], 'gone', '')).toHaveLength(2);
  });

  it('filters by the untrimmed text', () => {
    // "  x" matches only where two spaces precede the x.
    const spaced = skill('/h/d.md', { name: 'd', content: 'a  x b' });
    expect(visibleSkills([c, spaced], [], null, '  x').map((s) => s.path)).toEqual(['/h/d.md']);
  });

  it('treats a blank text as no filter', () => {
    expect(visibleSkills([a, b, c], [], null, '   ')).toHaveLength(3);
  });
});

describe('groupSkills', () => {
  it('sorts tools by visible count, keeping the tools order on ties', () => {
    const list = [
      ...[1, 2, 3].map((i) => skill(`/c${i}`, { tool: 'claude-code' })),
      ...[1, 2, 3, 4, 5].map((i) => skill(`/g${i}`, { tool: 'gemini-cli' })),
    ];
    expect(groupSkills(list, TOOLS).map((g) => [g.tool.id, g.count])).toEqual([
      ['gemini-cli', 5],
      ['claude-code', 3],
    ]);
    const tie = [skill('/x1', { tool: 'cursor' }), skill('/x2', { tool: 'cursor' }), skill('/y1'), skill('/y2')];
    expect(groupSkills(tie, TOOLS).map((g) => g.tool.id)).toEqual(['claude-code', 'cursor']);
  });

  it('orders kinds agent, skill, command, rule, config and counts empty as config', () => {
    const list = [
      skill('/1', { category: 'config' }),
      skill('/2', { category: 'rule' }),
      skill('/3', { category: '' }),
      skill('/4', { category: 'skill' }),
      skill('/5', { category: 'agent' }),
      skill('/6', { category: 'command' }),
    ];
    const [g] = groupSkills(list, TOOLS);
    expect(g.categories.map((c) => [c.category.label, c.skills.map((s) => s.path)])).toEqual([
      ['Agents', ['/5']],
      ['Skills', ['/4']],
      ['Commands', ['/6']],
      ['Rules', ['/2']],
      ['Config', ['/1', '/3']],
    ]);
  });

  it('leaves out skills of tools that are not known', () => {
    expect(groupSkills([skill('/z', { tool: 'amp' })], TOOLS)).toEqual([]);
  });
});

describe('manifest coverage and sync marks', () => {
  const path = '/home/u/.claude/skills/x.md';
  it.each([
    [null, false],
    [{ mode: 'all', syncedPaths: [] }, true],
    [{ mode: 'selective', syncedPaths: ['~/.claude/skills/x.md'] }, true],
    [{ mode: 'selective', syncedPaths: null }, false],
    [{ mode: 'selective', syncedPaths: [path] }, false],
  ])('%o -> %s', (manifest, want) => {
    expect(manifestCovers(manifest, path)).toBe(want);
  });

  it('prefers syncing over conflict over synced', () => {
    const conflicts = [
      { path: '~/.claude/skills/x.md', localHash: '', remoteHash: '', remotePeer: '', detectedAt: 0, localContent: '', remoteContent: '' },
    ];
    const all = { mode: 'all', syncedPaths: [] };
    expect(syncMarkFor(path, new Set([path]), conflicts, all)).toBe('syncing');
    expect(syncMarkFor(path, new Set(), conflicts, all)).toBe('conflict');
    expect(syncMarkFor(path, new Set(), [], all)).toBe('synced');
    expect(syncMarkFor(path, new Set(), [], null)).toBe(null);
  });
});

describe('projectGlobalSkills', () => {
  it('keeps skills outside the project directory, matching whole segments', () => {
    const all = [skill('/work/app/.claude/x.md'), skill('/work/application/y.md'), skill('/home/u/.claude/z.md')];
    expect(projectGlobalSkills(all, '/work/app').map((s) => s.path)).toEqual([
      '/work/application/y.md',
      '/home/u/.claude/z.md',
    ]);
    expect(projectGlobalSkills(all, '/work/app/').map((s) => s.path)).toHaveLength(2);
  });
});

describe('clampWidth', () => {
  it.each([
    [0, 180],
    [179, 180],
    [240, 240],
    [501, 500],
    [5000, 500],
  ])('%i -> %i', (w, want) => expect(clampWidth(w)).toBe(want));
});
