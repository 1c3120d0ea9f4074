import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ErrorBoundary } from '../src/components/ErrorBoundary';
import { Sidebar } from '../src/components/Sidebar';
import type { Collection, Project, RecentFile, Skill } from '../src/types';
import { skill } from './support/fakeBackend';
import { sidebarProps, type SidebarFields } from './support/sidebarProps';

afterEach(() => cleanup());

const col = (id: string, name: string, paths: string[]): Collection => ({ id, name, skillPaths: paths, created: 1, modified: 1 });
const rowOf = (path: string) => document.querySelector(`[data-testid="skill-row"][data-path="${path}"]`) as HTMLElement;

describe('tree', () => {
  it.each<[string, Partial<SidebarFields>, string, string]>([
    ['loading', { loading: true, skills: [] }, '', 'Scanning...'],
    ['search', {}, 'zzz', 'No matches'],
    ['collection', { activeCollection: 'c1', collections: [col('c1', 'Empty', ['/nowhere'])] }, '', 'No skills in this collection'],
    ['nothing', { skills: [] }, '', 'No skills found'],
  ])('empty state: %s', (_name, over, search, text) => {
    render(<Sidebar {...sidebarProps({ skills: [skill('/h/a.md')], ...over })} />);
    if (search) fireEvent.change(screen.getByTestId('sidebar-search'), { target: { value: search } });
    expect(screen.getByTestId('tree-empty').textContent).toBe(text);
  });

  it('lists bigger tool groups first and shows one dot per tool of a shared file', () => {
    const skills = [
      skill('/c1', { tool: 'cursor' }),
      skill('/a1', { tools: ['claude-code', 'cursor', 'gemini-cli'] }),
      skill('/a2'),
    ];
    render(<Sidebar {...sidebarProps({ skills })} />);
    const groups = screen.getAllByTestId('tool-group').map((g) => g.getAttribute('data-tool'));
    expect(groups).toEqual(['claude-code', 'cursor']);
    const dots = within(rowOf('/a1')).getByTestId('mark-tools').children;
    expect([...dots].map((d) => d.getAttribute('title'))).toEqual(['Claude Code', 'Cursor', 'Gemini CLI']);
    expect(within(rowOf('/a2')).queryByTestId('mark-tools')).toBeNull();
  });

  it('collapses a tool group by its header', () => {
    render(<Sidebar {...sidebarProps({ skills: [skill('/a1')] })} />);
    fireEvent.click(screen.getByTestId('tool-group-header'));
    expect(rowOf('/a1')).toBeNull();
    fireEvent.click(screen.getByTestId('tool-group-header'));
    expect(rowOf('/a1')).toBeTruthy();
  });

  it('routes clicks: plain selects, Ctrl/Meta toggles, Shift ranges', () => {
    const p = sidebarProps({ skills: [skill('/a1')] });
    render(<Sidebar {...p} />);
    fireEvent.click(rowOf('/a1'));
    fireEvent.click(rowOf('/a1'), { metaKey: true });
    fireEvent.click(rowOf('/a1'), { shiftKey: true });
    expect(p.files.onSelect).toHaveBeenCalledTimes(1);
    expect(p.selection.onToggleSelect).toHaveBeenCalledWith('/a1', true);
    expect(p.selection.onRangeSelect).toHaveBeenCalledWith('/a1', ['/a1']);
  });

  it('shows warnings, folder and disabled state on the row', () => {
    const p = sidebarProps({
      skills: [skill('/d/SKILL.md', { directory: '/d', category: 'skill' })],
      validationWarnings: {
        '/d/SKILL.md': [
          { path: '/d/SKILL.md', type: 'missing-name', message: "No 'name' field in frontmatter" },
          { path: '/d/SKILL.md', type: 'missing-description', message: "No 'description' field in frontmatter" },
        ],
      },
      disabledPaths: new Set(['/d/SKILL.md']),
    });
    render(<Sidebar {...p} />);
    const r = rowOf('/d/SKILL.md');
    expect(within(r).getByTestId('mark-warning').getAttribute('title')).toBe(
      "No 'name' field in frontmatter\nNo 'description' field in frontmatter",
    );
    expect(within(r).getByTestId('mark-folder')).toBeTruthy();
    expect(r.dataset.disabled).toBe('true');
  });

  it('clamps the width while dragging the handle', () => {
    render(<Sidebar {...sidebarProps()} />);
    const handle = screen.getByTestId('sidebar-resize');
    fireEvent.mouseDown(handle, { clientX: 240 });
    fireEvent.mouseMove(document, { clientX: -2000 });
    expect(screen.getByTestId('sidebar').style.width).toBe('180px');
    fireEvent.mouseMove(document, { clientX: 2000 });
    expect(screen.getByTestId('sidebar').style.width).toBe('500px');
    fireEvent.mouseUp(document);
    fireEvent.mouseMove(document, { clientX: 300 });
    expect(screen.getByTestId('sidebar').style.width).toBe('500px');
  });
});

describe('menus', () => {
  it('offers Enable for a disabled skill and no sync items while sync is off', () => {
    const p = sidebarProps({ skills: [skill('/a1')], disabledPaths: new Set(['/a1']), collections: [col('c1', 'Work', ['/a1']), col('c2', 'Play', [])] });
    render(<Sidebar {...p} />);
    fireEvent.contextMenu(rowOf('/a1'));
    const menu = screen.getByTestId('skill-menu');
    expect(within(menu).queryByText('Disable')).toBeNull();
    expect(within(menu).queryByText(/Sync this file/)).toBeNull();
    fireEvent.click(within(menu).getByText(/Work/));
    expect(p.collections.onAddToCollection).not.toHaveBeenCalled();
    fireEvent.click(within(menu).getByText('Play'));
    expect(p.collections.onAddToCollection).toHaveBeenCalledWith('c2', '/a1');
    expect(screen.queryByTestId('skill-menu')).toBeNull();
    fireEvent.contextMenu(rowOf('/a1'));
    fireEvent.click(screen.getByText('Enable'));
    expect(p.disabled.onEnableSkill).toHaveBeenCalledWith('/a1');
  });

  it('offers Stop syncing for a covered file while sync runs, and Disable passes the tool', () => {
    const p = sidebarProps({
      skills: [skill('/home/u/.claude/x.md', { tool: 'claude-code' })],
      syncStatus: { running: true, connectedPeers: 2 },
      syncManifest: { mode: 'selective', syncedPaths: ['~/.claude/x.md'] },
    });
    render(<Sidebar {...p} />);
    expect(within(rowOf('/home/u/.claude/x.md')).getByTestId('mark-synced')).toBeTruthy();
    expect(screen.getByTestId('peer-dot').getAttribute('title')).toBe('Connected to 2 peers');
    fireEvent.click(screen.getByTestId('peer-dot'));
    expect(p.nav.onOpenSyncSettings).toHaveBeenCalledTimes(1);
    expect(p.nav.onOpenSettings).not.toHaveBeenCalled();
    fireEvent.contextMenu(rowOf('/home/u/.claude/x.md'));
    fireEvent.click(screen.getByText('Stop syncing this file'));
    expect(p.sync.onStopSyncFile).toHaveBeenCalledWith('/home/u/.claude/x.md');
    fireEvent.contextMenu(rowOf('/home/u/.claude/x.md'));
    fireEvent.click(screen.getByText('Disable'));
    expect(p.disabled.onDisableSkill).toHaveBeenCalledWith('/home/u/.claude/x.md', 'claude-code');
  });

  it.each([
    [1, 'Move 1 skill to Trash', 'Add 1 to collection', 'Sync 1 file'],
    [3, 'Move 3 skills to Trash', 'Add 3 to collection', 'Sync 3 files'],
  ])('selection menu with %i selected', (n, del, add, sync) => {
    const paths = ['/a', '/b', '/c'].slice(0, n);
    const p = sidebarProps({
      skills: paths.map((x) => skill(x)),
      selectedPaths: new Set(paths),
      collections: [col('c1', 'Work', [])],
      syncStatus: { running: true },
    });
    render(<Sidebar {...p} />);
    expect(screen.getByTestId('selection-strip').textContent).toContain(`${n} selected`);
    fireEvent.click(screen.getByTestId('selection-actions'));
    const menu = screen.getByTestId('selection-menu');
    expect(within(menu).getByText(del)).toBeTruthy();
    expect(within(menu).getByText(add)).toBeTruthy();
    fireEvent.click(within(menu).getByText(sync));
    expect(p.bulk.onBulkSync).toHaveBeenCalledTimes(1);
  });

  it('closes menus on a left click outside but not inside; each kind has its own slot', () => {
    const p = sidebarProps({ skills: [skill('/a1')] });
    render(<Sidebar {...p} />);
    fireEvent.contextMenu(rowOf('/a1'));
    fireEvent.contextMenu(screen.getByTestId('tool-group-header'));
    expect(screen.getByTestId('skill-menu')).toBeTruthy();
    expect(screen.getByTestId('tool-menu')).toBeTruthy();
    fireEvent.click(screen.getByTestId('skill-menu'));
    expect(screen.getByTestId('skill-menu')).toBeTruthy();
    fireEvent.click(document.body);
    expect(screen.queryByTestId('skill-menu')).toBeNull();
    expect(screen.queryByTestId('tool-menu')).toBeNull();
    fireEvent.contextMenu(screen.getByTestId('tool-group-header'));
    fireEvent.click(screen.getByText('Disable all for tool'));
    expect(p.disabled.onDisableAllForTool).toHaveBeenCalledWith('claude-code');
    expect(screen.queryByTestId('tool-menu')).toBeNull();
  });

  it('the remove button of an active collection member removes without selecting', () => {
    const p = sidebarProps({ skills: [skill('/a1'), skill('/a2')], collections: [col('c1', 'Work', ['/a1'])], activeCollection: 'c1' });
    render(<Sidebar {...p} />);
    expect(rowOf('/a2')).toBeNull();
    fireEvent.click(within(rowOf('/a1')).getByTitle('Remove from collection'));
    expect(p.collections.onRemoveFromCollection).toHaveBeenCalledWith('c1', '/a1');
    expect(p.files.onSelect).not.toHaveBeenCalled();
  });
});

describe('collections section', () => {
  it('"+" on a collapsed section expands it with a focused input; Escape creates nothing', () => {
    const p = sidebarProps();
    render(<Sidebar {...p} />);
    fireEvent.click(screen.getByText('Collections'));
    expect(screen.queryByText('No collections yet')).toBeNull();
    fireEvent.click(screen.getByTestId('new-collection-button'));
    const input = screen.getByTestId('collection-name-input');
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: 'Draft' } });
    fireEvent.keyDown(input, { key: 'Escape' });
    expect(screen.queryByTestId('collection-name-input')).toBeNull();
    expect(p.collections.onCreateCollection).not.toHaveBeenCalled();
  });

  it('creates with the trimmed name on Enter and ignores a blank one', () => {
    const p = sidebarProps();
    render(<Sidebar {...p} />);
    fireEvent.click(screen.getByTestId('new-collection-button'));
    fireEvent.change(screen.getByTestId('collection-name-input'), { target: { value: '  Work  ' } });
    fireEvent.keyDown(screen.getByTestId('collection-name-input'), { key: 'Enter' });
    expect(p.collections.onCreateCollection).toHaveBeenCalledWith('Work');
    fireEvent.click(screen.getByTestId('new-collection-button'));
    fireEvent.change(screen.getByTestId('collection-name-input'), { target: { value: '   ' } });
    fireEvent.blur(screen.getByTestId('collection-name-input'));
    expect(p.collections.onCreateCollection).toHaveBeenCalledTimes(1);
  });

  it('renaming to the same name: leaving makes no call, Enter does', () => {
    const p = sidebarProps({ collections: [col('c1', 'Work', [])] });
    render(<Sidebar {...p} />);
    const rename = () => {
      fireEvent.contextMenu(screen.getByTestId('collection-row'));
      fireEvent.click(screen.getByText('Rename'));
      return screen.getByTestId('collection-rename-input') as HTMLInputElement;
    };
    let input = rename();
    expect(input.value).toBe('Work');
    fireEvent.blur(input);
    expect(p.collections.onRenameCollection).not.toHaveBeenCalled();
    input = rename();
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(p.collections.onRenameCollection).toHaveBeenCalledWith('c1', 'Work');
    expect(p.collections.onRenameCollection).toHaveBeenCalledTimes(1);
  });
});

describe('projects and recent', () => {
  const project: Project = { id: 'p1', path: '/work/app', name: 'app', addedAt: 1 };

  it('splits local and global skills and toggles overrides by right-click', () => {
    const local = skill('/work/app/.claude/x.md', { name: 'x' });
    const p = sidebarProps({
      skills: [skill('/work/application/y.md', { name: 'y' }), skill('/home/u/z.md', { name: 'z' })],
      projects: [project],
      projectSkillsByPath: { '/work/app': [local] },
      projectOverridesByPath: { '/work/app': new Set(['/home/u/z.md']) },
    });
    render(<Sidebar {...p} />);
    fireEvent.click(screen.getByTestId('project-row'));
    expect(p.projects.onLoadProjectSkills).toHaveBeenCalledWith('/work/app');
    const content = screen.getByTestId('project-content');
    expect(content.textContent).toContain('Local (1)');
    expect(content.textContent).toContain('Global (1 disabled)');
    const globals = within(content).getAllByTestId('project-global-skill');
    expect(globals.map((g) => g.getAttribute('data-path'))).toEqual(['/work/application/y.md', '/home/u/z.md']);
    expect(globals[1].getAttribute('title')).toBe('Right-click to enable for this project');
    fireEvent.contextMenu(globals[0]);
    expect(p.projects.onToggleProjectOverride).toHaveBeenCalledWith('/work/app', '/work/application/y.md', true);
    fireEvent.contextMenu(globals[1]);
    expect(p.projects.onToggleProjectOverride).toHaveBeenCalledWith('/work/app', '/home/u/z.md', false);
    fireEvent.click(screen.getByTestId('project-row'));
    fireEvent.click(screen.getByTestId('project-row'));
    expect(p.projects.onLoadProjectSkills).toHaveBeenCalledTimes(2);
  });

  it('asks before removing a project; cancelling keeps it', () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    const p = sidebarProps({ projects: [project] });
    render(<Sidebar {...p} />);
    fireEvent.click(screen.getByTitle('Remove project'));
    expect(confirm).toHaveBeenCalledWith('Remove project "app"?');
    expect(p.projects.onRemoveProject).not.toHaveBeenCalled();
    expect(screen.queryByTestId('project-content')).toBeNull();
    fireEvent.click(screen.getByTitle('Remove project'));
    expect(p.projects.onRemoveProject).toHaveBeenCalledWith('p1');
  });

  it('renames a project on Enter only when the name changed', () => {
    const p = sidebarProps({ projects: [project] });
    render(<Sidebar {...p} />);
    fireEvent.doubleClick(screen.getByTestId('project-row'));
    let input = screen.getByTestId('project-rename-input');
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(p.projects.onRenameProject).not.toHaveBeenCalled();
    fireEvent.doubleClick(screen.getByTestId('project-row'));
    input = screen.getByTestId('project-rename-input');
    fireEvent.change(input, { target: { value: ' web ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(p.projects.onRenameProject).toHaveBeenCalledWith('p1', 'web');
  });

  it('lists the first five recent files; a file no longer scanned is inert', () => {
    const recent: RecentFile[] = [1, 2, 3, 4, 5, 6, 7].map((i) => ({ path: `/r${i}`, name: `r${i}`, tool: 'claude-code', openedAt: i }));
    const skills: Skill[] = [skill('/r1'), skill('/r3')];
    const p = sidebarProps({ recentFiles: recent, skills });
    render(<Sidebar {...p} />);
    const rows = screen.getAllByTestId('recent-row');
    expect(rows.map((r) => r.getAttribute('data-path'))).toEqual(['/r1', '/r2', '/r3', '/r4', '/r5']);
    expect(rows[0].textContent).toContain('claude-code');
    fireEvent.click(rows[1]);
    expect(p.files.onSelect).not.toHaveBeenCalled();
    expect(rows[1].style.opacity).toBe('0.5');
    fireEvent.click(rows[2]);
    expect(p.files.onSelect).toHaveBeenCalledWith(skills[1]);
    fireEvent.click(screen.getByTitle('Clear recent'));
    expect(p.recent.onClearRecent).toHaveBeenCalled();
    expect(screen.getAllByTestId('recent-row')).toHaveLength(5);
  });
});

describe('ErrorBoundary', () => {
  it('shows the error with "Reload", which mounts the children afresh', () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    // The development build re-reports caught render errors on window.
    const quiet = (e: ErrorEvent) => e.preventDefault();
    window.addEventListener('error', quiet);
    let fail = true;
    let mounts = 0;
    function Child() {
      if (fail) throw new Error('render broke');
      mounts++;
      return <div>healthy</div>;
    }
    render(
      <ErrorBoundary>
        <Child />
      </ErrorBoundary>,
    );
    expect(screen.getByTestId('error-boundary').textContent).toContain('Something went wrong');
    expect(screen.getByText('render broke')).toBeTruthy();
    expect(log.mock.calls.some((c) => c[0] === 'Quill Bay error boundary caught:')).toBe(true);
    fail = false;
    act(() => {
      fireEvent.click(screen.getByText('Reload'));
    });
    expect(screen.getByText('healthy')).toBeTruthy();
    expect(mounts).toBe(1);
    window.removeEventListener('error', quiet);
  });
});

describe('one keyboard tree for the whole column', () => {
  it('arrows walk collections, projects and skills in screen order; Enter opens; Left goes to the section', () => {
    const project: Project = { id: 'p1', path: '/work/app', name: 'app', addedAt: 1 };
    const local = skill('/work/app/.claude/agents/l.md', { name: 'Local' });
    const p = sidebarProps({
      skills: [skill('/h/.claude/agents/a.md', { name: 'Alpha' })],
      collections: [col('c1', 'Review', [])],
      projects: [project],
      projectSkillsByPath: { '/work/app': [local] },
    });
    render(<Sidebar {...p} />);
    expect(document.querySelectorAll('[role="tree"]')).toHaveLength(1);
    const tree = screen.getByRole('tree');
    const tabStops = [...tree.querySelectorAll('[role="treeitem"]')].filter((el) => el.getAttribute('tabindex') === '0');
    expect(tabStops.map((el) => el.getAttribute('aria-label'))).toEqual(['Collections']);
    const focused = () => document.activeElement as HTMLElement;
    const press = (key: string) => fireEvent.keyDown(focused(), { key });

    (tabStops[0] as HTMLElement).focus();
    press('ArrowDown');
    expect(focused().dataset.testid).toBe('collection-row');
    press('Enter');
    expect(p.collections.onSelectCollection).toHaveBeenCalledWith('c1');
    press('ArrowDown');
    expect(focused().getAttribute('aria-label')).toBe('Projects');
    press('ArrowDown');
    expect(focused().dataset.testid).toBe('project-row');
    expect(focused().getAttribute('aria-expanded')).toBe('false');
    press('ArrowRight');
    expect(p.projects.onLoadProjectSkills).toHaveBeenCalledWith('/work/app');
    expect(focused().getAttribute('aria-expanded')).toBe('true');
    press('ArrowDown');
    expect(focused().dataset.path).toBe(local.path);
    press('Enter');
    expect(p.files.onSelect).toHaveBeenCalledWith(local);
    press('ArrowLeft');
    expect(focused().dataset.testid).toBe('project-row');
    press('ArrowLeft');
    expect(focused().dataset.testid).toBe('project-row');
    expect(focused().getAttribute('aria-expanded')).toBe('false');
    press('ArrowLeft');
    expect(focused().getAttribute('aria-label')).toBe('Projects');
    press('End');
    expect(focused().dataset.path).toBe('/h/.claude/agents/a.md');
    // Delete and F2 act on files only, never on a project or a collection.
    press('Home');
    press('ArrowDown');
    press('Delete');
    expect(p.bulk.onTrashRow).not.toHaveBeenCalled();
  });

  it('F2 on a collection or project row renames it in place', () => {
    const p = sidebarProps({ collections: [col('c1', 'Review', [])], projects: [{ id: 'p1', path: '/w/app', name: 'app', addedAt: 1 }] });
    render(<Sidebar {...p} />);
    fireEvent.keyDown(screen.getByTestId('collection-row'), { key: 'F2' });
    const input = screen.getByTestId('collection-rename-input');
    fireEvent.change(input, { target: { value: 'Audit' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(p.collections.onRenameCollection).toHaveBeenCalledWith('c1', 'Audit');
    fireEvent.keyDown(screen.getByTestId('project-row'), { key: 'F2' });
    expect(screen.getByTestId('project-rename-input')).toBeTruthy();
  });
});
