import { describe, expect, it } from 'vitest';
import { baseName, formatDate, formatSize, counted, toTildePath, toolMeta } from '../src/lib/format';
import { TOOLS } from './support/fakeBackend';

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [300, '300 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.0 MB'],
    [5 * 1048576 + 104858, '5.1 MB'],
  ])('%i bytes -> %s', (bytes, want) => {
    expect(formatSize(bytes)).toBe(want);
  });
});

describe('formatDate', () => {
  it.each([0, null, undefined])('%s gives an em dash', (v) => {
    expect(formatDate(v)).toBe('\u2014');
  });

  it('formats Unix seconds as a short local date', () => {
    const secs = new Date(2025, 2, 5, 12, 0, 0).getTime() / 1000;
    const want = new Date(2025, 2, 5, 12).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
    expect(formatDate(secs)).toBe(want);
    expect(formatDate(secs)).toMatch(/2025/);
  });
});

describe('toTildePath', () => {
  it.each([
    ['/home/user/.claude/skills/x.md', '~/.claude/skills/x.md'],
    ['/Users/ann/.cursor/rules/a.mdc', '~/.cursor/rules/a.mdc'],
    ['/home/user', '~'],
    ['/home/', '/home/'],
    ['/home//x.md', '/home//x.md'],
    ['/root/.claude/CLAUDE.md', '/root/.claude/CLAUDE.md'],
    ['/work/home/user/x', '/work/home/user/x'],
    ['~/.claude/x.md', '~/.claude/x.md'],
  ])('%s -> %s', (path, want) => {
    expect(toTildePath(path)).toBe(want);
  });
});

describe('toolMeta', () => {
  it('finds a known tool', () => {
    expect(toolMeta('gemini-cli', TOOLS).label).toBe('Gemini CLI');
  });
  it('falls back for an unknown id', () => {
    expect(toolMeta('nope', TOOLS)).toEqual({ id: 'unknown', label: 'Unknown', color: '#6b7280', icon: '\u25CB' });
    expect(toolMeta('claude-code', []).id).toBe('unknown');
  });
});

describe('counted and baseName', () => {
  it.each([
    [0, 'skills'],
    [1, 'skill'],
    [2, 'skills'],
  ])('%i', (n, word) => {
    expect(counted(n, 'skill')).toBe(`${n} ${word}`);
  });
  it('takes the last segment', () => {
    expect(baseName('~/.claude/skills/a/SKILL.md')).toBe('SKILL.md');
    expect(baseName('plain')).toBe('plain');
    expect(baseName('/dir/')).toBe('');
  });
});
