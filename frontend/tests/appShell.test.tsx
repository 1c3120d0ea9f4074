import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { Profiler, StrictMode } from 'react';
import { baseName } from '../src/lib/format';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { AppShell } from '../src/components/AppShell';
import { loadSkillEditor } from '../src/components/LazySkillEditor';
import { loadViews } from '../src/components/lazyViews';
import type { Collection, Skill } from '../src/types';
import { FakeBackend, skill } from './support/fakeBackend';

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

async function mount(fake: FakeBackend) {
  setBridge(fake);
  const r = render(<AppShell />);
  await flush();
  return r;
}

function row(path: string): HTMLElement {
  const el = document.querySelector(`[data-testid="skill-row"][data-path="${path}"]`);
  if (!el) throw new Error(`no row for ${path}`);
  return el as HTMLElement;
}

function key(k: string, mods: { ctrlKey?: boolean; metaKey?: boolean; shiftKey?: boolean } = {}): boolean {
  let notPrevented = true;
  act(() => {
    notPrevented = fireEvent.keyDown(window, { key: k, ...mods });
  });
  return notPrevented;
}

// A small collections store so collection handlers round-trip.
function collectionsBackend(initial: Collection[]) {
  let cols = initial.map((c) => ({ ...c, skillPaths: [...(c.skillPaths ?? [])] }));
  let seq = 100;
  return {
    GetCollections: () => cols.map((c) => ({ ...c, skillPaths: [...(c.skillPaths ?? [])] })),
    CreateCollection: (name: string) => {
      const c = { id: `new-${++seq}`, name, skillPaths: [], created: 2, modified: 2 };
      cols.push(c);
      return c;
    },
    DeleteCollection: (id: string) => {
      cols = cols.filter((c) => c.id !== id);
    },
    AddToCollection: (id: string, path: string) => {
      const c = cols.find((x) => x.id === id);
      if (!c) throw 'collection not found';
      if (!c.skillPaths!.includes(path)) c.skillPaths!.push(path);
    },
    RemoveFromCollection: (id: string, path: string) => {
      const c = cols.find((x) => x.id === id);
      if (c) c.skillPaths = c.skillPaths!.filter((p) => p !== path);
    },
  };
}

const A = '/home/u/.claude/agents/a.md';
const B = '/home/u/.claude/agents/b.md';
const C = '/home/u/.claude/agents/c.md';

// The editor and the views load on first use; these tests open them as an
// already loaded page does (tests/lazyEditor.test.tsx covers the first load
// itself).
beforeAll(async () => {
  await loadSkillEditor();
  await loadViews();
});

beforeEach(() => {
  document.documentElement.removeAttribute('data-theme');
});

afterEach(() => {
  cleanup();
  setBridge(null);
  vi.useRealTimers();
});

describe('start-up', () => {
  it('paints dark first, applies the stored theme, and loads everything in order', async () => {
    const fake = new FakeBackend({ GetSkills: () => [skill(A, { name: 'Fixture Agent' })] });
    fake.hold('GetSettings');
    await mount(fake);
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(screen.getByTestId('tree-empty').textContent).toBe('Scanning...');
    expect(screen.queryByTestId('welcome-screen')).toBeNull();
    expect(fake.calls.map((c) => c.method)).toEqual([
      'GetSkills',
      'GetKnownTools',
      'GetCollections',
      'GetSettings',
      'GetRecent',
      'GetTemplates',
      'ListDisabledSkills',
      'ListProjects',
      'CheckForUpdate',
      'GetSyncStatus',
      'GetTeamState',
      'GetSyncManifest',
      'GetSyncConflicts',
      'GetShareOffers',
    ]);
    fake.pending('GetSettings')[0].resolve({ ...(fake.handlers.GetSettings() as object), theme: 'light' });
    await flush();
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(screen.getByText('Fixture Agent')).toBeTruthy();
    expect(screen.getByTestId('welcome-screen')).toBeTruthy();
    expect(fake.callsOf('ValidateSkills')).toHaveLength(1);
  });

  it("with the window's first data the first render holds the list and theme; the list is asked for once more", async () => {
    const fake = new FakeBackend({ GetSkills: () => [skill(A, { name: 'Boot Agent' }), skill(B, { name: 'Later Agent' })] });
    fake.hold('GetSkills');
    window.__quillbayBoot = {
      skills: [skill(A, { name: 'Boot Agent' })],
      tools: fake.handlers.GetKnownTools(),
      collections: [],
      settings: { ...(fake.handlers.GetSettings() as object), theme: 'light' },
    };
    setBridge(fake);
    // No await: what the very first render commits.
    render(<AppShell />);
    expect(row(A).textContent).toContain('Boot Agent');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(screen.queryByText('Scanning...')).toBeNull();
    await flush();
    expect(window.__quillbayBoot).toBeUndefined();
    expect(fake.callsOf('GetKnownTools')).toEqual([]);
    expect(fake.callsOf('GetSkills')).toHaveLength(1);
    // A change made meanwhile arrives with that answer, then validation.
    fake.pending('GetSkills')[0].resolve(fake.handlers.GetSkills());
    await flush();
    expect(row(B).textContent).toContain('Later Agent');
    expect(fake.callsOf('ValidateSkills')).toHaveLength(1);
  });

  it('renders nothing again when the start loads, a refresh and a poll bring the same data', async () => {
    const fake = new FakeBackend({
      GetSkills: () => [skill(A, { name: 'Boot Agent' })],
      GetRecent: () => ({ files: [{ path: A, name: 'Boot Agent', tool: 'claude-code', openedAt: 1 }] }),
    });
    window.__quillbayBoot = {
      skills: fake.handlers.GetSkills(),
      tools: fake.handlers.GetKnownTools(),
      collections: [],
      settings: fake.handlers.GetSettings(),
    };
    setBridge(fake);
    let commits = 0;
    render(
      <Profiler id="shell" onRender={() => commits++}>
        <AppShell />
      </Profiler>,
    );
    await flush();
    // The start's answers that differ from the empty start (recent files,
    // sync and team state) each render; the list and its checks, equal to
    // the first data, do not.
    const afterStart = commits;
    expect(fake.callsOf('GetSkills')).toHaveLength(1);
    expect(fake.callsOf('ValidateSkills')).toHaveLength(1);
    const rowBefore = row(A);
    act(() => fake.emit('skills-changed'));
    await flush();
    expect(fake.callsOf('GetSkills')).toHaveLength(2);
    expect(commits).toBe(afterStart);
    expect(row(A)).toBe(rowBefore);
    // A real change still shows.
    fake.handlers.GetSkills = () => [skill(A, { name: 'Renamed Agent' })];
    act(() => fake.emit('skills-changed'));
    await flush();
    expect(row(A).textContent).toContain('Renamed Agent');
    expect(commits).toBeGreaterThan(afterStart);
  });

  it('ignores first data of the wrong shape and loads as usual', async () => {
    window.__quillbayBoot = { skills: 'nope', tools: [], collections: [], settings: {} };
    const fake = new FakeBackend({ GetSkills: () => [skill(A)] });
    await mount(fake);
    expect(fake.callsOf('GetKnownTools')).toHaveLength(1);
    expect(row(A)).toBeTruthy();
    window.__quillbayBoot = undefined;
  });

  it('keeps previous lists when a reload fails, and still ends loading', async () => {
    let fail = false;
    const fake = new FakeBackend({
      GetSkills: () => {
        if (fail) throw 'scan failed';
        return [skill(A)];
      },
    });
    await mount(fake);
    fail = true;
    key('r', { ctrlKey: true });
    await flush();
    expect(row(A)).toBeTruthy();
    expect(screen.getByTestId('welcome-screen')).toBeTruthy();
    expect(fake.callsOf('ValidateSkills')).toHaveLength(1);
  });

  it('drops the answer of an older load that arrives after a newer one', async () => {
    const fake = new FakeBackend();
    fake.hold('GetSkills');
    await mount(fake);
    key('r', { ctrlKey: true });
    await flush();
    const [first, second] = fake.pending('GetSkills');
    second.resolve([skill(B, { name: 'Newer' })]);
    await flush();
    first.resolve([skill(A, { name: 'Older' })]);
    await flush();
    expect(screen.queryByText('Older')).toBeNull();
    expect(screen.getByText('Newer')).toBeTruthy();
    expect(screen.getByTestId('welcome-screen')).toBeTruthy();
  });

  it('shows the update banner; Download opens the address; dismiss hides it', async () => {
    const fake = new FakeBackend({
      CheckForUpdate: () => ({ available: true, currentVersion: 'v1', latestVersion: 'v2.0.0', downloadURL: 'https://example.invalid/r' }),
    });
    await mount(fake);
    const banner = screen.getByTestId('update-banner');
    expect(banner.textContent).toContain('Quill Bay v2.0.0 is available');
    fireEvent.click(screen.getByTestId('update-download'));
    expect(fake.callsOf('OpenURL')).toEqual([['https://example.invalid/r']]);
    fireEvent.click(screen.getByTitle('Dismiss'));
    expect(screen.queryByTestId('update-banner')).toBeNull();
  });

  it('subscribes once per event under strict mode', async () => {
    const fake = new FakeBackend({ GetSkills: () => [skill(A)] });
    setBridge(fake);
    render(
      <StrictMode>
        <AppShell />
      </StrictMode>,
    );
    await flush();
    for (const name of ['file-changed', 'skills-changed', 'file-synced', 'team-connected']) {
      expect(fake.listenerCount(name)).toBe(1);
    }
    expect(row(A)).toBeTruthy();
  });

  it('removes every listener and stops polling on unmount', async () => {
    vi.useFakeTimers();
    const fake = new FakeBackend();
    const r = await mount(fake);
    expect(fake.listenerCount('file-changed')).toBe(1);
    expect(fake.listenerCount('team-disconnected')).toBe(1);
    await act(async () => {
      vi.advanceTimersByTime(10_000);
    });
    expect(fake.callsOf('GetSyncStatus')).toHaveLength(2);
    expect(fake.callsOf('GetSyncConflicts')).toHaveLength(2);
    r.unmount();
    for (const name of ['file-changed', 'skills-changed', 'sync-discovery', 'file-synced', 'sync-conflict', 'sync-conflict-stored', 'team-connected', 'team-disconnected']) {
      expect(fake.listenerCount(name)).toBe(0);
    }
    vi.advanceTimersByTime(30_000);
    expect(fake.callsOf('GetSyncStatus')).toHaveLength(2);
  });
});

describe('selection and views', () => {
  it('selecting records a recent file and keeps the editor across reloads by path', async () => {
    let list: Skill[] = [skill(A, { name: 'Alpha', content: 'first' })];
    const fake = new FakeBackend({ GetSkills: () => list });
    await mount(fake);
    fireEvent.click(row(A));
    await flush();
    expect(screen.getByTestId('skill-content').textContent).toBe('first');
    expect(fake.callsOf('AddRecent')).toEqual([[A, 'Alpha', 'claude-code']]);
    const methods = fake.calls.map((c) => c.method);
    expect(methods.lastIndexOf('GetRecent')).toBeGreaterThan(methods.indexOf('AddRecent'));

    list = [skill(A, { name: 'Alpha', content: 'second' })];
    act(() => fake.emit('file-changed', { path: A, op: 'WRITE' }));
    await flush();
    expect(screen.getByTestId('skill-content').textContent).toBe('second');
    expect(fake.callsOf('ValidateSkills')).toHaveLength(2);

    list = [];
    act(() => fake.emit('skills-changed'));
    await flush();
    expect(screen.queryByTestId('skill-editor')).toBeNull();
    expect(screen.getByTestId('welcome-screen')).toBeTruthy();
    expect(fake.callsOf('ListDisabledSkills')).toHaveLength(2);
  });

  it('handles the window shortcuts and leaves Shift+Mod+R alone', async () => {
    const fake = new FakeBackend({ GetSkills: () => [skill(A)] });
    await mount(fake);
    fireEvent.click(row(A));
    await flush();
    expect(key(',', { ctrlKey: true })).toBe(false);
    expect(screen.getByTestId('settings-view')).toBeTruthy();
    key('Escape');
    expect(screen.getByTestId('skill-editor')).toBeTruthy();
    key('m', { metaKey: true });
    await flush();
    expect(screen.getByTestId('mcp-view')).toBeTruthy();
    expect(fake.callsOf('GetMCPConfigs')).toHaveLength(1);
    key('p', { ctrlKey: true });
    await flush();
    expect(screen.getByTestId('plugins-view')).toBeTruthy();
    expect(fake.callsOf('GetPlugins')).toHaveLength(1);
    key('b', { ctrlKey: true });
    expect(screen.getByTestId('marketplace-view')).toBeTruthy();
    key('n', { ctrlKey: true });
    expect(screen.getByTestId('new-skill-dialog')).toBeTruthy();

    const scans = fake.callsOf('GetSkills').length;
    expect(key('R', { ctrlKey: true, shiftKey: true })).toBe(true);
    await flush();
    expect(fake.callsOf('GetSkills')).toHaveLength(scans);
    expect(key('r', { ctrlKey: true })).toBe(false);
    await flush();
    expect(fake.callsOf('GetSkills')).toHaveLength(scans + 1);
    expect(fake.callsOf('ValidateSkills')).toHaveLength(1);
  });

  it('selecting a skill closes an open view', async () => {
    const fake = new FakeBackend({ GetSkills: () => [skill(A)] });
    await mount(fake);
    fireEvent.click(screen.getByTestId('open-settings'));
    expect(screen.getByTestId('settings-view')).toBeTruthy();
    fireEvent.click(row(A));
    await flush();
    expect(screen.getByTestId('skill-editor')).toBeTruthy();
  });

  it('Shift-click adds the range of rows on screen; bulk delete moves to the trash with Undo', async () => {
    // Load order A, C, B; on screen the agent B comes before the skills A and C,
    // so B..A in load order would take C as well.
    const fake = new FakeBackend({
      GetSkills: () => [skill(A, { category: 'skill' }), skill(C, { category: 'skill' }), skill(B, { category: 'agent' })],
      TrashSkill: (p: string) => ({ trashName: baseName(p), originalPath: p }),
    });
    const confirm = vi.spyOn(window, 'confirm');
    await mount(fake);
    fireEvent.click(row(B));
    await flush();
    fireEvent.click(row(A), { shiftKey: true });
    expect(screen.getByTestId('selection-strip').textContent).toContain('2 selected');
    expect(row(C).getAttribute('data-selected')).toBeNull();

    confirm.mockReturnValueOnce(false);
    fireEvent.click(screen.getByTestId('selection-actions'));
    fireEvent.click(screen.getByText('Move 2 skills to Trash'));
    await flush();
    expect(confirm).toHaveBeenCalledWith('Move 2 skills to Trash?');
    expect(fake.callsOf('TrashSkill')).toEqual([]);

    confirm.mockReturnValueOnce(true);
    fireEvent.click(screen.getByTestId('selection-actions'));
    fireEvent.click(screen.getByText('Move 2 skills to Trash'));
    await flush();
    expect(fake.callsOf('TrashSkill')).toEqual([[B], [A]]);
    expect(fake.callsOf('DeleteSkill')).toEqual([]);
    expect(screen.queryByTestId('selection-strip')).toBeNull();
    expect(screen.getByTestId('undo-toast').textContent).toContain('Moved 2 skills to Trash');
    fireEvent.click(screen.getByTestId('undo-button'));
    await flush();
    // Restored in reverse order, so that two files of one name come back right.
    expect(fake.callsOf('RestoreTrashedSkill')).toEqual([[baseName(A)], [baseName(B)]]);
  });

  it('a failed trash move stops, logs, keeps the selection and reloads the list', async () => {
    const fake = new FakeBackend({
      GetSkills: () => [skill(A), skill(B)],
      TrashSkill: (p: string) => {
        if (p === A) throw 'rename /a: permission denied';
        return { trashName: 'x', originalPath: p };
      },
    });
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await mount(fake);
    fireEvent.click(row(A), { ctrlKey: true });
    fireEvent.click(row(B), { ctrlKey: true });
    const scans = fake.callsOf('GetSkills').length;
    fireEvent.click(screen.getByTestId('selection-actions'));
    fireEvent.click(screen.getByText('Move 2 skills to Trash'));
    await flush();
    expect(fake.callsOf('TrashSkill')).toEqual([[A]]);
    expect(log).toHaveBeenCalledWith('Bulk delete failed:', 'rename /a: permission denied');
    expect(screen.getByTestId('selection-strip').textContent).toContain('2 selected');
    expect(fake.callsOf('GetSkills').length).toBe(scans + 1);
    expect(screen.queryByTestId('undo-toast')).toBeNull();
  });
});

describe('sync and team', () => {
  it('syncs one file under its ~ path, and hides sync items while sync is off', async () => {
    let running = false;
    const fake = new FakeBackend({
      GetSkills: () => [skill(A)],
      GetSyncStatus: () => ({ running, connectedPeers: 0 }),
    });
    await mount(fake);
    fireEvent.contextMenu(row(A));
    expect(screen.queryByText('Sync this file')).toBeNull();
    expect(screen.queryByTestId('peer-dot')).toBeNull();

    running = true;
    act(() => fake.emit('sync-discovery', { peerId: 'p', event: 'found' }));
    await flush();
    fireEvent.contextMenu(row(A));
    fireEvent.click(screen.getByText('Sync this file'));
    await flush();
    const tilde = ['~/.claude/agents/a.md'];
    expect(fake.callsOf('AddToSyncManifest')).toEqual([[tilde]]);
    expect(fake.callsOf('SyncFiles')).toEqual([[tilde]]);
    const methods = fake.calls.map((c) => c.method);
    expect(methods.lastIndexOf('GetSyncManifest')).toBeGreaterThan(methods.indexOf('SyncFiles'));
    expect(screen.getByTestId('peer-dot').getAttribute('title')).toBe('No peers connected');
  });

  it('marks team-managed files while connected and clears them on disconnect', async () => {
    const fake = new FakeBackend({
      GetSkills: () => [skill(A), skill(B)],
      GetTeamState: () => ({ server_url: 'http://127.0.0.1:1', org_name: 'Org', org_id: 'o', connected: true, last_sync: '', managed_files: {} }),
      GetTeamManagedPaths: () => [B],
    });
    await mount(fake);
    expect(fake.callsOf('GetTeamManagedPaths').length).toBeGreaterThan(0);
    expect(within(row(B)).queryByTestId('mark-lock')).toBeTruthy();
    expect(within(row(A)).queryByTestId('mark-lock')).toBeNull();
    fake.handlers.GetTeamState = () => ({ server_url: '', org_name: '', org_id: '', connected: false, last_sync: '', managed_files: {} });
    act(() => fake.emit('team-disconnected', null));
    await flush();
    expect(within(row(B)).queryByTestId('mark-lock')).toBeNull();
  });

  it('a synced file shows the info toast and flashes its row for one second', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame', 'Date'] });
    const target = '/home/u/.claude/skills/a/SKILL.md';
    const other = '/home/u/.claude/skills/b/SKILL.md';
    const fake = new FakeBackend({ GetSkills: () => [skill(other), skill(target)] });
    await mount(fake);
    act(() => fake.emit('file-synced', { path: '~/.claude/skills/a/SKILL.md', peerId: 'p' }));
    await flush();
    expect(screen.getByTestId('info-toast').textContent).toBe('\u2193 SKILL.md synced from peer');
    // The row flashes (its background follows the attribute, in sidebar.css).
    expect(row(target).dataset.flashing).toBe('true');
    expect(row(other).dataset.flashing).toBeUndefined();
    await act(async () => {
      vi.advanceTimersByTime(1000);
    });
    expect(row(target).dataset.flashing).toBeUndefined();
    await act(async () => {
      vi.advanceTimersByTime(1999);
    });
    expect(screen.getByTestId('info-toast').style.opacity).toBe('1');
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(screen.getByTestId('info-toast').style.opacity).toBe('0');
    await act(async () => {
      vi.advanceTimersByTime(199);
    });
    expect(screen.queryByTestId('info-toast')).toBeTruthy();
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(screen.queryByTestId('info-toast')).toBeNull();
  });
});

describe('collections and toasts', () => {
  it('deleting a collection offers undo, which recreates it with the same members in order', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame'] });
    const store = collectionsBackend([
      { id: 'c1', name: 'Work', skillPaths: [B, A], created: 1, modified: 1 },
      { id: 'c0', name: 'Work', skillPaths: [C], created: 1, modified: 1 },
    ]);
    const fake = new FakeBackend({ GetSkills: () => [skill(A), skill(B), skill(C)], ...store });
    await mount(fake);
    fireEvent.click(document.querySelector('[data-testid="collection-row"][data-id="c1"]')!);
    fireEvent.contextMenu(document.querySelector('[data-testid="collection-row"][data-id="c1"]')!);
    fireEvent.click(within(screen.getByTestId('collection-menu')).getByText('Delete'));
    await flush();
    expect(fake.callsOf('DeleteCollection')).toEqual([['c1']]);
    expect(screen.queryByTestId('show-all-skills')).toBeNull();
    expect(screen.getByTestId('undo-toast').textContent).toContain('Collection deleted');

    fireEvent.click(screen.getByTestId('undo-button'));
    await flush();
    expect(fake.callsOf('CreateCollection')).toEqual([['Work']]);
    expect(fake.callsOf('AddToCollection')).toEqual([
      ['new-101', B],
      ['new-101', A],
    ]);
    const restored = store.GetCollections().find((c) => c.id === 'new-101')!;
    expect(restored.skillPaths).toEqual([B, A]);
    expect(store.GetCollections().find((c) => c.id === 'c0')!.skillPaths).toEqual([C]);
    await act(async () => {
      vi.advanceTimersByTime(200);
    });
    expect(screen.queryByTestId('undo-toast')).toBeNull();
  });

  it('a collection with an empty name is deleted without an undo toast', async () => {
    const fake = new FakeBackend(collectionsBackend([{ id: 'c1', name: '', skillPaths: [], created: 1, modified: 1 }]));
    await mount(fake);
    fireEvent.contextMenu(screen.getByTestId('collection-row'));
    fireEvent.click(screen.getByText('Delete'));
    await flush();
    expect(fake.callsOf('DeleteCollection')).toEqual([['c1']]);
    expect(screen.queryByTestId('undo-toast')).toBeNull();
  });

  it('removing from the active collection shows an undo toast that fades after 5 s', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame'] });
    const store = collectionsBackend([{ id: 'c1', name: 'Work', skillPaths: [A, B], created: 1, modified: 1 }]);
    const fake = new FakeBackend({ GetSkills: () => [skill(A), skill(B)], ...store });
    await mount(fake);
    fireEvent.click(screen.getByTestId('collection-row'));
    fireEvent.click(within(row(A)).getByTestId('remove-from-collection'));
    await flush();
    expect(fake.callsOf('RemoveFromCollection')).toEqual([['c1', A]]);
    expect(fake.callsOf('AddRecent')).toEqual([]);
    expect(screen.queryByTestId('skill-editor')).toBeNull();
    const toast = screen.getByTestId('undo-toast');
    expect(toast.textContent).toContain('Removed from collection');
    expect(toast.style.opacity).toBe('0');
    await act(async () => {
      vi.advanceTimersToNextFrame();
    });
    expect(screen.getByTestId('undo-toast').style.opacity).toBe('1');
    // One frame (16 ms) has passed; the fade-out starts at 5000 ms.
    await act(async () => {
      vi.advanceTimersByTime(5000 - 16 - 1);
    });
    expect(screen.getByTestId('undo-toast').style.opacity).toBe('1');
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(screen.getByTestId('undo-toast').style.opacity).toBe('0');
    await act(async () => {
      vi.advanceTimersByTime(199);
    });
    expect(screen.queryByTestId('undo-toast')).toBeTruthy();
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(screen.queryByTestId('undo-toast')).toBeNull();
    expect(fake.callsOf('AddToCollection')).toEqual([]);
  });

  it('a newer toast replaces the older one and keeps its own full time', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame'] });
    const fake = new FakeBackend({
      GetSkills: () => [skill(A)],
      DuplicateSkill: (p: string) => skill(p.replace('.md', '-copy.md'), { name: 'a-copy' }),
    });
    await mount(fake);
    fireEvent.contextMenu(row(A));
    fireEvent.click(screen.getByText('Duplicate'));
    await flush();
    expect(screen.getByTestId('undo-toast').textContent).toContain('Duplicated as a-copy');
    await act(async () => {
      vi.advanceTimersByTime(4000);
    });
    fireEvent.contextMenu(row(A));
    fireEvent.click(screen.getByText('Duplicate'));
    await flush();
    await act(async () => {
      vi.advanceTimersByTime(4000);
    });
    expect(screen.getByTestId('undo-toast')).toBeTruthy();
    await act(async () => {
      vi.advanceTimersByTime(1200);
    });
    expect(screen.queryByTestId('undo-toast')).toBeNull();
    expect(fake.callsOf('ValidateSkills').length).toBe(3);
  });
});

describe('search', () => {
  it('debounces by 300 ms, trims the query, and drops a stale answer', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    const fake = new FakeBackend({ GetSkills: () => [skill(A, { name: 'abc' })] });
    await mount(fake);
    const input = screen.getByTestId('sidebar-search');
    fake.hold('SearchSkills');
    for (const t of ['a', 'ab', '  abc']) fireEvent.change(input, { target: { value: t } });
    await act(async () => {
      vi.advanceTimersByTime(299);
    });
    expect(fake.callsOf('SearchSkills')).toEqual([]);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(fake.callsOf('SearchSkills')).toEqual([['abc']]);

    fireEvent.change(input, { target: { value: 'x' } });
    await act(async () => {
      vi.advanceTimersByTime(300);
    });
    const [older, newer] = fake.pending('SearchSkills');
    const hit = (name: string) => ({ path: A, name, tool: 'claude-code', line: 3, content: '  some line  ', match: 'x' });
    newer.resolve([hit('newer')]);
    await flush();
    older.resolve([hit('older'), hit('older')]);
    await flush();
    const panel = screen.getByTestId('search-results');
    expect(panel.textContent).toContain('1 match');
    expect(panel.textContent).not.toContain('matches');
    expect(panel.textContent).toContain('newerL3');
    expect(panel.textContent).toContain('some line');

    fireEvent.change(input, { target: { value: '' } });
    await act(async () => {
      vi.advanceTimersByTime(1000);
    });
    expect(fake.callsOf('SearchSkills')).toHaveLength(2);
    expect(screen.queryByTestId('search-results')).toBeNull();
  });

  it('choosing a result selects the skill without recording a recent file', async () => {
    const fake = new FakeBackend({
      GetSkills: () => [skill(A, { content: 'needle here' })],
      SearchSkills: () => [{ path: A, name: 'a', tool: 'claude-code', line: 1, content: 'needle here', match: 'needle' }],
    });
    await mount(fake);
    fireEvent.change(screen.getByTestId('sidebar-search'), { target: { value: 'needle' } });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 320));
    });
    await flush();
    fireEvent.click(screen.getByTestId('search-result'));
    expect(screen.getByTestId('skill-editor')).toBeTruthy();
    expect(fake.callsOf('AddRecent')).toEqual([]);
  });
});

describe('sync and team from the page', () => {
  it('a device asking to pair shows a toast over any view; the footer dot and the conflict strip open the Sync settings', async () => {
    const fake = new FakeBackend({
      GetSkills: () => [skill(A)],
      GetSyncStatus: () => ({ running: true, connectedPeers: 1, peerId: 'self', humanId: 'quillbay-self' }),
      GetSyncConflicts: () => [
        { path: '~/x.md', localHash: 'a', remoteHash: 'b', remotePeer: 'p', detectedAt: 1, localContent: '', remoteContent: '' },
      ],
    });
    await mount(fake);
    fireEvent.click(row(A));
    await flush();
    act(() => fake.emit('sync-pair-request', { peerId: '12D3KooWOther', humanId: 'quillbay-oak-reef-lark' }));
    await flush();
    expect(screen.getByTestId('skill-editor')).toBeTruthy();
    expect(screen.getByTestId('pair-toast').textContent).toContain('quillbay-oak-reef-lark wants to sync with this device');

    for (const opener of ['peer-dot', 'conflict-sync-settings']) {
      key('Escape');
      expect(screen.queryByTestId('settings-view')).toBeNull();
      fireEvent.click(screen.getByTestId(opener));
      await flush();
      expect(screen.getByTestId('settings-sync')).toBeTruthy();
      // The prompt shows in the section too, and the toast stays.
      expect(screen.getByTestId('pair-request').getAttribute('data-peer')).toBe('12D3KooWOther');
    }
    fireEvent.click(screen.getByTestId('pair-toast-accept'));
    await flush();
    expect(fake.callsOf('AddPeerByID')).toEqual([['12D3KooWOther', '']]);
    expect(screen.queryByTestId('pair-toast')).toBeNull();
    expect(screen.queryByTestId('pair-request')).toBeNull();
  });

  it('files a paired device shares are offered, counted, and taken in only on Accept', async () => {
    let offered = [{ peerId: 'P1', device: 'laptop', paths: ['~/.claude/skills/a/SKILL.md'] }];
    const fake = new FakeBackend({
      GetSkills: () => [skill(A)],
      GetShareOffers: () => offered,
      AcceptShareOffer: (peerId: string) => {
        if (peerId !== 'P1') throw 'nothing is offered by ' + peerId;
        offered = [];
        return { added: 2 };
      },
    });
    await mount(fake);
    // Offered before the page opened: shown at start, singular.
    expect(screen.getByTestId('share-toast').textContent).toContain('laptop shares 1 file');
    expect(screen.getByTestId('share-toast').textContent).not.toContain('(s)');
    offered = [{ peerId: 'P1', device: 'laptop', paths: ['~/.claude/skills/a/SKILL.md', '~/.claude/agents/b.md'] }];
    act(() => fake.emit('sync-share-offer', { peerId: 'P1', device: 'laptop', count: '2' }));
    await flush();
    expect(screen.getByTestId('share-toast').textContent).toContain('laptop shares 2 files');
    expect(fake.callsOf('AcceptShareOffer')).toEqual([]);
    fireEvent.click(screen.getByTestId('share-toast-accept'));
    await flush();
    expect(fake.callsOf('AcceptShareOffer')).toEqual([['P1']]);
    expect(screen.queryByTestId('share-toast')).toBeNull();
    expect(fake.callsOf('GetSyncManifest').length).toBeGreaterThan(0);
  });

  it('a burst of offer events loads the offers one at a time, once more after the burst', async () => {
    const fake = new FakeBackend({
      GetSkills: () => [skill(A)],
      GetShareOffers: () => [{ peerId: 'P3', device: 'laptop', paths: ['~/.claude/agents/x.md'] }],
    });
    await mount(fake);
    fake.hold('GetShareOffers');
    for (let i = 0; i < 50; i++) act(() => fake.emit('sync-share-offer', { peerId: 'P3', device: 'laptop', count: String(i + 2) }));
    await flush();
    expect(fake.callsOf('GetShareOffers')).toHaveLength(2); // the start's, and one for the burst
    fake.pending('GetShareOffers')[0].resolve(fake.handlers.GetShareOffers());
    await flush();
    expect(fake.callsOf('GetShareOffers')).toHaveLength(3); // one more for what came during it
    fake.pending('GetShareOffers')[0].resolve(fake.handlers.GetShareOffers());
    await flush();
    expect(fake.callsOf('GetShareOffers')).toHaveLength(3);
    expect(screen.getByTestId('share-toast').textContent).toContain('laptop shares 1 file');
  });

  it('an offer that cannot be taken in keeps the toast with the reason; Not now declines it', async () => {
    const fake = new FakeBackend({
      GetSkills: () => [skill(A)],
      GetShareOffers: () => [{ peerId: 'P2', device: 'quillbay-oak', paths: ['~/.cursor/rules/r.mdc'] }],
      AcceptShareOffer: () => {
        throw 'not a paired device: P2';
      },
    });
    await mount(fake);
    fireEvent.click(screen.getByTestId('share-toast-accept'));
    await flush();
    expect(screen.getByTestId('share-toast').textContent).toContain('not a paired device: P2');
    fireEvent.click(screen.getByTestId('share-toast-decline'));
    await flush();
    expect(fake.callsOf('DeclineShareOffer')).toEqual([['P2']]);
    expect(screen.queryByTestId('share-toast')).toBeNull();
  });
});

describe('disable, duplicate and projects', () => {
  it('disable all asks with the count, and its Undo enables exactly those files', async () => {
    const K1 = '/home/u/.cursor/rules/k1.mdc';
    const K2 = '/home/u/.cursor/rules/k2.mdc';
    let off: string[] = [];
    const fake = new FakeBackend({
      GetSkills: () => [skill(K1, { tool: 'cursor' }), skill(K2, { tool: 'cursor' }), skill(A)].filter((s) => !off.includes(s.path)),
      ListDisabledSkills: () => off.map((p) => ({ originalPath: p, tool: 'cursor', disabledAt: 1, name: baseName(p), size: 1, category: 'rule' })),
      DisableSkillsForTool: () => {
        off = [K1, K2];
        return 2;
      },
      EnableSkill: (p: string) => {
        off = off.filter((x) => x !== p);
      },
    });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    await mount(fake);
    const header = () => document.querySelector('[data-testid="tool-group"][data-tool="cursor"] [data-testid="tool-group-header"]')!;
    for (let i = 0; i < 2; i++) {
      fireEvent.contextMenu(header());
      fireEvent.click(screen.getByText('Disable all for tool'));
      await flush();
    }
    expect(confirm.mock.calls.map((c) => c[0])).toEqual([
      "Disable 2 files of Cursor? They move out of Cursor's reach until enabled again.",
      "Disable 2 files of Cursor? They move out of Cursor's reach until enabled again.",
    ]);
    expect(fake.callsOf('DisableSkillsForTool')).toEqual([['cursor']]);
    // The group stays, with both files dimmed.
    expect([row(K1), row(K2)].map((r) => r.dataset.disabled)).toEqual(['true', 'true']);
    expect(screen.getByTestId('undo-toast').textContent).toContain('Disabled 2 files of Cursor');
    fireEvent.click(screen.getByTestId('undo-button'));
    await flush();
    expect(fake.callsOf('EnableSkill')).toEqual([[K1], [K2]]);
    expect(row(K1).dataset.disabled).toBeUndefined();
  });

  it.each([
    ['unchanged copy: Undo removes it', 'copied', 1],
    ['edited copy: Undo keeps it', 'edited since', 0],
  ])('%s', async (_n, now, deletes) => {
    const copy = skill('/home/u/.claude/agents/a-copy.md', { name: 'a-copy', content: 'copied' });
    const fake = new FakeBackend({
      GetSkills: () => [skill(A)],
      DuplicateSkill: () => copy,
      ReadSkillFile: () => ({ content: now, size: 1, language: 'markdown' }),
    });
    await mount(fake);
    fireEvent.contextMenu(row(A));
    fireEvent.click(screen.getByText('Duplicate'));
    await flush();
    fireEvent.click(screen.getByTestId('undo-button'));
    await flush();
    expect(fake.callsOf('DeleteSkill')).toEqual(deletes ? [[copy.path]] : []);
  });

  it("the welcome screen pins a project; a project's local skill opens in the editor", async () => {
    let projects: { id: string; name: string; path: string; addedAt: number }[] = [];
    const LOCAL = '/home/u/proj/.claude/agents/local.md';
    const fake = new FakeBackend({
      GetSkills: () => [skill(A)],
      SelectDirectory: () => '/home/u/proj',
      AddProject: (path: string) => {
        projects = [{ id: 'p1', name: 'proj', path, addedAt: 1 }];
      },
      ListProjects: () => projects,
      ScanProjectSkills: () => [skill(LOCAL, { name: 'Local Agent', content: 'project only' })],
      GetProjectOverrides: () => [],
    });
    await mount(fake);
    fireEvent.click(screen.getByTestId('welcome-add-directory'));
    await flush();
    expect(fake.callsOf('AddProject')).toEqual([['/home/u/proj', '']]);
    expect(fake.callsOf('AddDirectory')).toEqual([]);
    fireEvent.click(screen.getByTestId('project-row'));
    await flush();
    fireEvent.click(screen.getByText('Local Agent'));
    await flush();
    expect(await screen.findByTestId('skill-editor')).toBeTruthy();
    expect(screen.getByTestId('skill-content').textContent).toBe('project only');
  });
});
