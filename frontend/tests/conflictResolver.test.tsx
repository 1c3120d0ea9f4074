import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ConflictBanner } from '../src/components/ConflictBanner';
import { ConflictResolver } from '../src/components/ConflictResolver';
import type { SyncConflict } from '../src/types';

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

function conflict(path: string, over: Partial<SyncConflict> = {}): SyncConflict {
  return {
    path,
    localHash: 'l',
    remoteHash: 'r',
    remotePeer: '12D3KooWpeer',
    detectedAt: 1700000000,
    localContent: `local ${path}`,
    remoteContent: `remote ${path}`,
    ...over,
  };
}

const THREE = [conflict('~/.claude/agents/a.md'), conflict('~/.cursor/rules/b.mdc'), conflict('~/.gemini/c.md')];

interface Deferred {
  resolve: () => void;
  reject: (e: unknown) => void;
}

// A shell stand-in: holds the list and the open flag, resolves by dropping
// the conflict from the list when the test settles the call.
function Harness({ initial, pending, onCloseSpy, fail }: { initial: SyncConflict[]; pending: Deferred[]; onCloseSpy: () => void; fail?: boolean }) {
  const [list, setList] = useState(initial);
  const [open, setOpen] = useState(true);
  async function onResolve(path: string): Promise<void> {
    try {
      await new Promise<void>((resolve, reject) => pending.push({ resolve, reject }));
    } catch {
      // ignored like the shell does
    }
    if (!fail) {
      const i = list.findIndex((c) => c.path === path);
      setList((l) => l.filter((_, j) => j !== i));
    }
  }
  return (
    <>
      <ConflictBanner conflictCount={list.length} onReview={() => setOpen(true)} />
      {open && list.length > 0 && (
        <ConflictResolver
          conflicts={list}
          onResolve={onResolve}
          onClose={() => {
            onCloseSpy();
            setOpen(false);
          }}
        />
      )}
    </>
  );
}

function mount(initial: SyncConflict[], fail = false) {
  const pending: Deferred[] = [];
  const onClose = vi.fn();
  render(
    <StrictMode>
      <Harness initial={initial} pending={pending} onCloseSpy={onClose} fail={fail} />
    </StrictMode>,
  );
  return { pending, onClose };
}

const title = () => screen.getByTestId('conflict-title').textContent;

afterEach(cleanup);

describe('ConflictBanner', () => {
  it.each([
    [0, null],
    [1, ' 1 sync conflict'],
    [2, ' 2 sync conflicts'],
  ])('count %i', (n, text) => {
    const onReview = vi.fn();
    render(<ConflictBanner conflictCount={n} onReview={onReview} />);
    if (text === null) {
      expect(screen.queryByTestId('conflict-banner')).toBeNull();
      return;
    }
    expect(screen.getByTestId('conflict-banner').textContent).toBe(text + 'Review');
    expect(screen.getByTestId('conflict-banner').querySelector('svg')?.getAttribute('data-glyph')).toBe('warning');
    fireEvent.click(screen.getByTestId('conflict-review'));
    expect(onReview).toHaveBeenCalledTimes(1);
  });
});

describe('ConflictResolver', () => {
  it('shows one conflict without tabs, with previews of both sides', () => {
    const long = 'x'.repeat(501);
    render(
      <ConflictResolver
        conflicts={[conflict('~/.claude/agents/a.md', { localContent: long, remoteContent: '' })]}
        onResolve={async () => undefined}
        onClose={() => undefined}
      />,
    );
    expect(title()).toBe('Sync Conflict: a.md');
    expect(screen.getByTestId('conflict-path').textContent).toBe('~/.claude/agents/a.md');
    expect(screen.queryAllByTestId('conflict-tab')).toHaveLength(0);
    fireEvent.click(screen.getByTestId('conflict-view-texts'));
    expect(screen.getByTestId('conflict-local').textContent).toBe('x'.repeat(500) + '\n\u2026 (truncated)');
    expect(screen.getByTestId('conflict-remote').textContent).toBe('(empty)');
  });

  it('with one conflict, "Keep Both" sends keep-both and closes; the strip goes once the list is empty', async () => {
    const { pending, onClose } = mount([THREE[0]]);
    expect(screen.getByTestId('conflict-banner')).toBeTruthy();
    fireEvent.click(screen.getByTestId('conflict-keep-both'));
    for (const id of ['conflict-keep-local', 'conflict-keep-remote', 'conflict-keep-both']) {
      expect((screen.getByTestId(id) as HTMLButtonElement).disabled).toBe(true);
    }
    pending[0].resolve();
    await flush();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByTestId('conflict-resolver')).toBeNull();
    expect(screen.queryByTestId('conflict-banner')).toBeNull();
  });

  it('sends each resolution text for the shown conflict', async () => {
    const onResolve = vi.fn(async () => undefined);
    render(<ConflictResolver conflicts={THREE} onResolve={onResolve} onClose={() => undefined} />);
    fireEvent.click(screen.getAllByTestId('conflict-tab')[1]);
    for (const id of ['conflict-keep-local', 'conflict-keep-remote', 'conflict-keep-both']) {
      fireEvent.click(screen.getByTestId(id));
      await flush();
    }
    expect(onResolve.mock.calls).toEqual([
      ['~/.cursor/rules/b.mdc', 'keep-local'],
      ['~/.cursor/rules/b.mdc', 'keep-remote'],
      ['~/.cursor/rules/b.mdc', 'keep-both'],
    ]);
  });

  it('resolving the third of three shows the second', async () => {
    const { pending, onClose } = mount(THREE);
    const tabs = screen.getAllByTestId('conflict-tab');
    expect(tabs.map((t) => t.textContent)).toEqual(['a.md', 'b.mdc', 'c.md']);
    fireEvent.click(tabs[2]);
    expect(title()).toBe('Sync Conflict: c.md');
    expect(screen.getAllByTestId('conflict-tab')[2].getAttribute('data-active')).toBe('true');
    fireEvent.click(screen.getByTestId('conflict-keep-local'));
    pending[0].resolve();
    await flush();
    expect(onClose).not.toHaveBeenCalled();
    expect(title()).toBe('Sync Conflict: b.mdc');
    expect(screen.getAllByTestId('conflict-tab')).toHaveLength(2);
  });

  it('resolving the first keeps the index, so the next conflict moves into place', async () => {
    const { pending } = mount(THREE);
    fireEvent.click(screen.getByTestId('conflict-keep-remote'));
    pending[0].resolve();
    await flush();
    expect(title()).toBe('Sync Conflict: b.mdc');
    expect(screen.getAllByTestId('conflict-tab')[0].getAttribute('data-active')).toBe('true');
  });

  it('a failed resolution leaves the conflict shown and the buttons usable', async () => {
    const { pending, onClose } = mount(THREE.slice(0, 2), true);
    fireEvent.click(screen.getAllByTestId('conflict-tab')[1]);
    fireEvent.click(screen.getByTestId('conflict-keep-both'));
    pending[0].reject('write conflict file for ~/.cursor/rules/b.mdc: permission denied');
    await flush();
    expect(onClose).not.toHaveBeenCalled();
    // The shown entry was the last: the index moved back one.
    expect(title()).toBe('Sync Conflict: a.md');
    expect(screen.getAllByTestId('conflict-tab')).toHaveLength(2);
    expect((screen.getByTestId('conflict-keep-both') as HTMLButtonElement).disabled).toBe(false);
  });

  it('shows the last entry when the list shrinks below the index', () => {
    const { rerender } = render(<ConflictResolver conflicts={THREE} onResolve={async () => undefined} onClose={() => undefined} />);
    fireEvent.click(screen.getAllByTestId('conflict-tab')[2]);
    rerender(<ConflictResolver conflicts={THREE.slice(0, 2)} onResolve={async () => undefined} onClose={() => undefined} />);
    expect(title()).toBe('Sync Conflict: b.mdc');
  });

  it('does not close on the overlay or Escape; the close button closes', () => {
    const onClose = vi.fn();
    const windowKeys = vi.fn();
    window.addEventListener('keydown', windowKeys);
    try {
      render(<ConflictResolver conflicts={THREE} onResolve={async () => undefined} onClose={onClose} />);
      fireEvent.click(screen.getByTestId('conflict-overlay'));
      fireEvent.keyDown(screen.getByTestId('conflict-resolver'), { key: 'Escape' });
      expect(onClose).not.toHaveBeenCalled();
      expect(windowKeys).not.toHaveBeenCalled();
      expect(screen.getByTestId('conflict-resolver')).toBeTruthy();
      fireEvent.click(screen.getByTestId('conflict-resolver-close'));
      expect(onClose).toHaveBeenCalledTimes(1);
    } finally {
      window.removeEventListener('keydown', windowKeys);
    }
  });
});

describe('line diff of the two versions', () => {
  it.each([
    ['one line changed', 'a\nb\nc\n', 'a\nB\nc\n', ['  a', '- b', '+ B', '  c']],
    ['remote empty', 'a\n', '', ['- a']],
    ['no newline at the end', 'a', 'a\nb', ['- a', '+ a', '+ b']],
  ])('%s', (_n, local, remote, want) => {
    render(
      <ConflictResolver
        conflicts={[{ path: '~/x.md', localHash: '', remoteHash: '', remotePeer: '', detectedAt: 0, localContent: local, remoteContent: remote }]}
        onResolve={vi.fn()}
        onClose={vi.fn()}
      />,
    );
    const lines = [...screen.getByTestId('conflict-diff').children].map((l) => l.textContent);
    expect(lines).toEqual(want);
  });
});
