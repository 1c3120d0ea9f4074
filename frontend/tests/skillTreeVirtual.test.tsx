// The sidebar's tools list with a large home: only the rows in view are
// drawn, the keyboard walk and Shift ranges still cover every row.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { Sidebar } from '../src/components/Sidebar';
import { displayOrder, groupSkills } from '../src/lib/sidebarModel';
import { ROW_HEIGHT, treeHeight, treeRows } from '../src/lib/treeRows';
import { useSelection } from '../src/state/useSelection';
import type { Skill } from '../src/types';
import { skill, TOOLS } from './support/fakeBackend';
import { sidebarProps } from './support/sidebarProps';

// jsdom lays nothing out: the tree's scroll box is given a height here.
const VIEW = 400;
const saved = {
  client: Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'clientHeight'),
  offset: Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetHeight'),
  scroll: Object.getOwnPropertyDescriptor(Element.prototype, 'scrollHeight'),
};
beforeAll(() => {
  const height = {
    configurable: true,
    get(this: HTMLElement) {
      return this.dataset.testid === 'sidebar-tree' ? VIEW : 0;
    },
  };
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', height);
  Object.defineProperty(HTMLElement.prototype, 'offsetHeight', height);
  Object.defineProperty(Element.prototype, 'scrollHeight', {
    configurable: true,
    get(this: HTMLElement) {
      const list = this.querySelector<HTMLElement>('[data-testid="skill-tree"]');
      return this.dataset.testid === 'sidebar-tree' && list ? parseFloat(list.style.height) : 0;
    },
  });
});
afterAll(() => {
  if (saved.client) Object.defineProperty(HTMLElement.prototype, 'clientHeight', saved.client);
  if (saved.offset) Object.defineProperty(HTMLElement.prototype, 'offsetHeight', saved.offset);
  if (saved.scroll) Object.defineProperty(Element.prototype, 'scrollHeight', saved.scroll);
});
afterEach(() => cleanup());

const pad = (i: number) => String(i).padStart(4, '0');
// 700 agents and 300 commands of one tool, 1,000 rules of another.
function bigHome(): Skill[] {
  const out: Skill[] = [];
  for (let i = 0; i < 700; i++) out.push(skill(`/h/.claude/agents/a${pad(i)}.md`));
  for (let i = 0; i < 300; i++) out.push(skill(`/h/.claude/commands/c${pad(i)}.md`, { category: 'command' }));
  for (let i = 0; i < 1000; i++) out.push(skill(`/h/.cursor/rules/r${pad(i)}.mdc`, { tool: 'cursor', category: 'rule' }));
  return out;
}

const drawn = () => [...document.querySelectorAll<HTMLElement>('[data-testid="skill-row"]')].map((r) => r.dataset.path!);
const tree = () => screen.getByTestId('sidebar-tree');
const focused = () => document.activeElement as HTMLElement;
const press = (key: string) => fireEvent.keyDown(focused(), { key });
function scrollTo(top: number) {
  act(() => {
    tree().scrollTop = top;
    fireEvent.scroll(tree());
  });
}

describe('rows of the tools list', () => {
  it('are flat in screen order with heights, offsets and their place among siblings', () => {
    const groups = groupSkills(bigHome().slice(695, 1003), TOOLS);
    const rows = treeRows(groups, {}, { 'claude-code:command': true });
    expect(rows.slice(0, 3).map((r) => [r.kind, r.level, r.setSize, r.posInSet])).toEqual([
      ['tool', 1, 2, 1],
      ['category', 2, 2, 1],
      ['skill', 3, 5, 1],
    ]);
    const commands = rows.find((r) => r.key === 'c:claude-code:command')!;
    expect(commands).toMatchObject({ expanded: false, count: 300, posInSet: 2 });
    expect(rows.filter((r) => r.kind === 'skill').map((r) => r.key.slice(2))).toEqual(
      displayOrder(groups, {}, { 'claude-code:command': true }),
    );
    rows.forEach((r, i) => expect(r.start).toBe(i === 0 ? 0 : rows[i - 1].start + rows[i - 1].height));
    expect(treeHeight(rows)).toBe(2 * ROW_HEIGHT.tool + 3 * ROW_HEIGHT.category + 8 * ROW_HEIGHT.skill);
  });
});

describe('the tools list of 2,000 files', () => {
  it('draws only a window of rows, each telling its level and place in its set', () => {
    render(<Sidebar {...sidebarProps({ skills: bigHome() })} />);
    const first = drawn();
    // The first frame draws the rows in view and a few more.
    expect(first.length).toBeGreaterThan(VIEW / ROW_HEIGHT.skill);
    expect(first.length).toBeLessThan(VIEW / ROW_HEIGHT.skill + 8);
    expect(first[0]).toBe('/h/.claude/agents/a0000.md');
    const row = document.querySelector('[data-path="/h/.claude/agents/a0003.md"]')!;
    expect([row.getAttribute('aria-level'), row.getAttribute('aria-setsize'), row.getAttribute('aria-posinset')]).toEqual(['3', '700', '4']);
    // The box keeps the whole list's height so the scroll bar is true.
    expect(screen.getByTestId('skill-tree').style.height).toBe(`${2 * 28 + 3 * 22 + 2000 * 24}px`);

    scrollTo(1000 * 24);
    const later = drawn();
    // Once scrolled, more rows are drawn beyond each edge than at first.
    expect(later.length).toBeGreaterThan(first.length + 20);
    expect(later.length).toBeLessThan(60);
    expect(later).not.toContain(first[0]);
    expect(later).toContain('/h/.claude/commands/c0299.md');
    const c = document.querySelector('[data-path="/h/.claude/commands/c0299.md"]')!;
    expect([c.getAttribute('aria-setsize'), c.getAttribute('aria-posinset')]).toEqual(['300', '300']);
  });

  it('walks past the drawn window by keyboard, scrolling to and focusing the right row', () => {
    render(<Sidebar {...sidebarProps({ skills: bigHome() })} />);
    (document.querySelector('[data-path="/h/.claude/agents/a0000.md"]') as HTMLElement).focus();
    for (let i = 0; i < 40; i++) press('ArrowDown');
    expect(focused().dataset.path).toBe('/h/.claude/agents/a0040.md');
    expect(tree().scrollTop).toBeGreaterThan(0);

    press('End');
    expect(focused().dataset.path).toBe('/h/.cursor/rules/r0999.mdc');
    expect(focused().getAttribute('aria-posinset')).toBe('1000');
    const bottom = 2 * 28 + 3 * 22 + 2000 * 24;
    expect(tree().scrollTop).toBe(bottom - VIEW);
    scrollTo(tree().scrollTop);
    press('ArrowUp');
    expect(focused().dataset.path).toBe('/h/.cursor/rules/r0998.mdc');
    // Left climbs to the kind and then the tool, far above the drawn rows
    // for the tool but still found by the walk.
    press('ArrowLeft');
    expect(focused().dataset.testid).toBe('category-header');
    expect(focused().getAttribute('aria-posinset')).toBe('1');
    press('ArrowLeft');
    press('ArrowLeft');
    expect(focused().dataset.testid).toBe('tool-group-header');
    expect(focused().dataset.tool).toBe('cursor');
    expect(tree().scrollTop).toBe(2 * 22 + 28 + 1000 * 24);
    press('ArrowUp');
    expect(focused().dataset.path).toBe('/h/.claude/commands/c0299.md');

    // The focused row stays drawn when the wheel scrolls it away, so the
    // next key goes on from it.
    scrollTo(0);
    expect(drawn()).toContain('/h/.claude/commands/c0299.md');
    press('ArrowDown');
    expect(focused().dataset.tool).toBe('cursor');
  });

  it('takes a Shift range over the rows in display order, across a scrolled list and past a closed kind', () => {
    let selected = new Set<string>();
    const skills = bigHome();
    function Harness() {
      const [active, setActive] = useState<string | null>(null);
      const sel = useSelection(skills, active);
      selected = sel.selectedPaths;
      const p = sidebarProps({ skills });
      return (
        <Sidebar
          {...p}
          nav={{ ...p.nav, activePath: active }}
          files={{ ...p.files, onSelect: (s) => setActive(s.path) }}
          selection={sel}
        />
      );
    }
    render(<Harness />);
    scrollTo(28 + 22 + 680 * 24);
    fireEvent.click(document.querySelector('[data-path="/h/.claude/agents/a0690.md"]')!);
    fireEvent.click(screen.getAllByTestId('category-header').find((h) => h.textContent?.includes('Commands'))!);
    scrollTo(28 + 2 * 22 + 700 * 24 + 22 + 28 + 50 * 24);
    const target = document.querySelector('[data-path="/h/.cursor/rules/r0055.mdc"]')!;
    fireEvent.click(target, { shiftKey: true });
    const want = [
      ...Array.from({ length: 10 }, (_, i) => `/h/.claude/agents/a${pad(690 + i)}.md`),
      ...Array.from({ length: 56 }, (_, i) => `/h/.cursor/rules/r${pad(i)}.mdc`),
    ];
    expect([...selected].sort()).toEqual(want.sort());
    expect(target.getAttribute('data-selected')).not.toBeNull();
  });
});
