// Rules and components that keep files from vanishing by surprise: disabled
// rows, conflict copies beside their file, menus inside the window, the
// warnings a file shows, and the new-skill dialog's proposed place.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { placeMenu } from '../src/components/Menu';
import { NewSkillDialog } from '../src/components/NewSkillDialog';
import { Sidebar } from '../src/components/Sidebar';
import { disableTargetsForTool, disabledRowSkills } from '../src/lib/disabledRows';
import { besideOriginals } from '../src/lib/sidebarModel';
import { shownWarnings } from '../src/lib/warnings';
import type { DisabledSkillInfo, ValidationWarning } from '../src/types';
import sharedCases from '../../tests/skills/shown_warnings_cases.json';
import { FakeBackend, skill, TOOLS } from './support/fakeBackend';
import { sidebarProps } from './support/sidebarProps';

afterEach(() => {
  cleanup();
  setBridge(null);
});

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

const info = (originalPath: string, tool: string, category = 'rule'): DisabledSkillInfo => ({
  originalPath,
  tool,
  disabledAt: 1,
  name: '',
  size: 3,
  category: category as DisabledSkillInfo['category'],
});

describe('disabled files in the tree', () => {
  it('a tool whose files are all disabled keeps its group, dimmed rows with Enable, and its menu', () => {
    const p = sidebarProps({
      skills: [skill('/h/.claude/agents/a.md')],
      disabledSkills: [info('/h/.cursor/rules/one.mdc', 'cursor'), info('/h/.cursor/mcp.json', 'cursor', 'config')],
      disabledPaths: new Set(['/h/.cursor/rules/one.mdc', '/h/.cursor/mcp.json']),
    });
    render(<Sidebar {...p} />);
    const kiro = document.querySelector('[data-testid="tool-group"][data-tool="cursor"]') as HTMLElement;
    const rows = within(kiro).getAllByTestId('skill-row');
    expect(rows.map((r) => [r.dataset.path, r.dataset.disabled, r.textContent?.startsWith('one')])).toEqual([
      ['/h/.cursor/rules/one.mdc', 'true', true],
      ['/h/.cursor/mcp.json', 'true', false],
    ]);
    // A disabled row neither opens nor joins the selection; it offers Enable.
    fireEvent.click(rows[0], { shiftKey: true });
    expect(p.files.onSelect).not.toHaveBeenCalled();
    expect(p.selection.onRangeSelect).not.toHaveBeenCalled();
    fireEvent.click(within(screen.getByTestId('skill-menu')).getByText('Enable'));
    expect(p.disabled.onEnableSkill).toHaveBeenCalledWith('/h/.cursor/rules/one.mdc');
    fireEvent.click(within(rows[1]).getByTestId('enable-row'));
    expect(p.disabled.onEnableSkill).toHaveBeenLastCalledWith('/h/.cursor/mcp.json');
    // The tool menu: nothing left to disable, something to enable.
    fireEvent.contextMenu(within(kiro).getByTestId('tool-group-header'));
    const menu = screen.getByTestId('tool-menu');
    expect(within(menu).getByText('Disable all for tool').getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(within(menu).getByText('Enable all for tool'));
    expect(p.disabled.onEnableAllForTool).toHaveBeenCalledWith('cursor');
    // The Disabled filter leaves only the disabled rows.
    fireEvent.click(screen.getByTestId('filter-disabled'));
    expect(screen.getAllByTestId('skill-row')).toHaveLength(2);
  });

  it('a disabled entry whose path holds a scanned file again is not listed twice', () => {
    const scanned = [skill('/h/a.md')];
    expect(disabledRowSkills([info('/h/a.md', 'claude-code'), info('/h/b.md', 'claude-code')], scanned).map((s) => s.path)).toEqual(['/h/b.md']);
  });

  it('disable-all targets the scanned files of the tool that are not yet disabled', () => {
    const skills = [skill('/k/1.md', { tool: 'kiro' }), skill('/k/2.md', { tool: 'kiro' }), skill('/c/3.md')];
    expect(disableTargetsForTool(skills, new Set(['/k/2.md']), 'kiro')).toEqual(['/k/1.md']);
  });
});

describe('conflict copies', () => {
  it.each([
    ['copy after its file', ['/a.md', '/b.md', '/a.conflict-1.md'], ['/a.md', '/a.conflict-1.md', '/b.md']],
    ['copy of a copy', ['/a.conflict-2.md', '/a.md', '/a.conflict-1.md'], ['/a.md', '/a.conflict-1.md', '/a.conflict-2.md']],
    ['original missing', ['/x.conflict-1.md', '/b.md'], ['/x.conflict-1.md', '/b.md']],
  ])('%s', (_n, order, want) => {
    const of: Record<string, string> = { '/a.conflict-1.md': '/a.md', '/a.conflict-2.md': '/a.conflict-1.md', '/x.conflict-1.md': '/x.md' };
    const list = order.map((p) => skill(p, of[p] ? { conflictOf: of[p] } : {}));
    expect(besideOriginals(list).map((s) => s.path)).toEqual(want);
  });
});

describe('menus near the edges', () => {
  it.each([
    ['room everywhere', 100, 100, 200, 100, 100],
    ['bottom edge: flips above the pointer', 100, 580, 200, 100, 380],
    ['right edge: flips left of the pointer', 880, 100, 200, 680, 100],
    ['fits neither way: shifted up just enough', 100, 150, 500, 100, 96],
  ])('%s', (_n, x, y, h, wx, wy) => {
    const got = placeMenu(x, y, 200, h, 900, 600);
    expect([got.x, got.y]).toEqual([wx, wy]);
  });
});

describe('warnings shown', () => {
  // One table with the command line's test (tests/skills/validation_test.cpp).
  const w = (type: string): ValidationWarning => ({ path: '', type, message: type });
  const all = [w('missing-name'), w('missing-description'), w('large-file')];
  it.each(sharedCases.cases.map((c) => [c.name, c] as const))('%s', (_n, c) => {
    const shown = shownWarnings(skill(c.path, { category: c.category as never, content: c.content }), all);
    expect(shown).toHaveLength(c.shown);
    if (c.shown === 1) expect(shown[0].type).toBe('large-file');
  });
});

describe('new skill place', () => {
  function open(over: Record<string, (...a: any[]) => unknown> = {}) {
    const fake = new FakeBackend({
      ProposeSkillPath: (tool: string, slug: string) => (tool === 'cursor' ? `/h/.cursor/rules/${slug}.mdc` : `/h/.claude/skills/${slug}/SKILL.md`),
      IsScannedPath: (p: string) => p.startsWith('/h/.'),
      CreateSkill: (path: string, tool: string, name: string) => skill(path, { name, tool: tool as never }),
      ...over,
    });
    setBridge(fake);
    const onCreated = vi.fn();
    render(<NewSkillDialog tools={TOOLS} templates={[]} onClose={vi.fn()} onCreated={onCreated} />);
    return { fake, onCreated };
  }
  const el = (id: string) => screen.getByTestId(id) as HTMLInputElement;

  it("proposes the tool's own place, follows name and tool, and stops once the path is typed", async () => {
    open();
    fireEvent.change(el('new-skill-name'), { target: { value: ' Code Review ' } });
    await flush();
    expect(el('new-skill-path').value).toBe('/h/.claude/skills/code-review/SKILL.md');
    fireEvent.change(el('new-skill-tool'), { target: { value: 'cursor' } });
    await flush();
    expect(el('new-skill-path').value).toBe('/h/.cursor/rules/code-review.mdc');
    fireEvent.change(el('new-skill-path'), { target: { value: '/h/.cursor/rules/mine.mdc' } });
    fireEvent.change(el('new-skill-name'), { target: { value: 'Other' } });
    await flush();
    expect(el('new-skill-path').value).toBe('/h/.cursor/rules/mine.mdc');
  });

  it('warns once before creating where nothing scans, then creates on the second press', async () => {
    const { fake, onCreated } = open();
    fireEvent.change(el('new-skill-name'), { target: { value: 'x' } });
    fireEvent.change(el('new-skill-path'), { target: { value: '/tmp/x.md' } });
    fireEvent.click(screen.getByTestId('new-skill-create'));
    await flush();
    expect(el('new-skill-error').textContent).toMatch(/^Nothing scans this place/);
    expect(fake.callsOf('CreateSkill')).toEqual([]);
    expect(screen.getByTestId('new-skill-create').textContent).toBe('Create anyway');
    fireEvent.click(screen.getByTestId('new-skill-create'));
    await flush();
    expect(fake.callsOf('CreateSkill')).toEqual([['/tmp/x.md', 'claude-code', 'x']]);
    expect(onCreated).toHaveBeenCalledTimes(1);
  });
});
