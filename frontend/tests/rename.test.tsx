// Renaming from the tree: what F2 offers to rename, the dialog's keys and
// errors, and the page following the file to its new name.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { AppShell } from '../src/components/AppShell';
import { loadSkillEditor } from '../src/components/LazySkillEditor';
import { RenameDialog } from '../src/components/RenameDialog';
import { renameProblem, renameStart } from '../src/lib/rename';
import { FakeBackend, skill } from './support/fakeBackend';

beforeAll(async () => {
  await loadSkillEditor();
});

afterEach(() => {
  cleanup();
  setBridge(null);
});

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

describe('what is renamed', () => {
  it.each([
    ['/h/.claude/agents/review.md', 'review.md', 6, false],
    ['/h/.cursor/rules/style.mdc', 'style.mdc', 5, false],
    ['/h/p/.windsurfrules', '.windsurfrules', 14, false],
    ['/h/Makefile', 'Makefile', 8, false],
    ['/h/.claude/skills/pdf/SKILL.md', 'pdf', 3, true],
    ['/h/.amp/skills/x/skill.md', 'x', 1, true],
    // SKILL.md straight in a skills folder is a file like any other.
    ['/h/.claude/skills/SKILL.md', 'SKILL.md', 5, false],
  ])('%s', (path, name, selectEnd, folder) => {
    expect(renameStart(path)).toEqual({ name, selectEnd, folder });
  });

  it.each([
    ['', 'Enter a name'],
    ['   ', 'Enter a name'],
    ['a/b.md', 'A name cannot contain "/"'],
    ['.', 'Choose another name'],
    ['..', 'Choose another name'],
    ['b.md', null],
    ['..b.md', null],
  ])('name %j', (name, problem) => {
    expect(renameProblem(name)).toBe(problem);
  });
});

describe('rename dialog', () => {
  function open(onRename = vi.fn(async () => undefined)) {
    const onClose = vi.fn();
    render(<RenameDialog path="/h/.claude/agents/review.md" onClose={onClose} onRename={onRename} />);
    return { onClose, onRename, input: screen.getByTestId('rename-input') as HTMLInputElement };
  }

  it('opens on the current name with its stem selected; Enter renames and closes', async () => {
    const { onClose, onRename, input } = open();
    expect(input.value).toBe('review.md');
    expect(document.activeElement).toBe(input);
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 6]);
    fireEvent.change(input, { target: { value: 'audit.md' } });
    fireEvent.submit(input.form!);
    await flush();
    expect(onRename).toHaveBeenCalledWith('/h/.claude/agents/review.md', 'audit.md');
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('Escape cancels without renaming', () => {
    const { onClose, onRename, input } = open();
    fireEvent.change(input, { target: { value: 'audit.md' } });
    fireEvent.keyDown(input, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onRename).not.toHaveBeenCalled();
  });

  it('a refusal stays in the dialog, and a bad name is not sent', async () => {
    const { onClose, onRename, input } = open(
      vi.fn(async () => {
        throw new Error('file already exists: /h/.claude/agents/audit.md');
      }),
    );
    fireEvent.change(input, { target: { value: 'x/y.md' } });
    fireEvent.submit(input.form!);
    expect(screen.getByTestId('rename-error').textContent).toBe('A name cannot contain "/"');
    expect(onRename).not.toHaveBeenCalled();

    fireEvent.change(input, { target: { value: 'audit.md' } });
    expect(screen.queryByTestId('rename-error')).toBeNull();
    fireEvent.submit(input.form!);
    await flush();
    expect(screen.getByTestId('rename-error').textContent).toBe('/h/.claude/agents/audit.md already exists');
    expect(onClose).not.toHaveBeenCalled();
    expect(input.getAttribute('aria-invalid')).toBe('true');
  });
});

describe('renaming from the tree', () => {
  const A = '/home/u/.claude/agents/a.md';
  const B = '/home/u/.claude/agents/b.md';

  function backend() {
    let paths = [A, B];
    return new FakeBackend({
      GetSkills: () => paths.map((p) => skill(p)),
      RenameSkill: (path: string, name: string) => {
        const to = `/home/u/.claude/agents/${name}`;
        if (paths.includes(to)) throw `file already exists: ${to}`;
        paths = paths.map((p) => (p === path ? to : p));
        return to;
      },
    });
  }
  const row = (path: string) => document.querySelector<HTMLElement>(`[data-testid="skill-row"][data-path="${path}"]`);

  it('F2 on the focused row renames it; the open editor follows the file', async () => {
    const fake = backend();
    setBridge(fake);
    render(<AppShell />);
    await flush();
    fireEvent.click(row(A)!);
    await flush();
    row(A)!.focus();
    fireEvent.keyDown(row(A)!, { key: 'F2' });
    const input = screen.getByTestId('rename-input') as HTMLInputElement;
    fireEvent.change(input, { target: { value: 'b.md' } });
    fireEvent.submit(input.form!);
    await flush();
    expect(screen.getByTestId('rename-error').textContent).toBe(`${B} already exists`);

    fireEvent.change(input, { target: { value: 'c.md' } });
    fireEvent.submit(input.form!);
    await flush();
    expect(fake.callsOf('RenameSkill')).toEqual([
      [A, 'b.md'],
      [A, 'c.md'],
    ]);
    expect(screen.queryByTestId('rename-dialog')).toBeNull();
    expect(row(A)).toBeNull();
    expect(row('/home/u/.claude/agents/c.md')!.getAttribute('data-active')).toBe('true');
  });

  it('a renamed file stays in its collections', async () => {
    const fake = backend();
    let members = [A];
    fake.handlers.GetCollections = () => [{ id: 'c1', name: 'Review', skillPaths: [...members], created: 1, modified: 1 }];
    fake.handlers.AddToCollection = (_id: string, p: string) => void members.push(p);
    fake.handlers.RemoveFromCollection = (_id: string, p: string) => void (members = members.filter((m) => m !== p));
    setBridge(fake);
    render(<AppShell />);
    await flush();
    row(A)!.focus();
    fireEvent.keyDown(row(A)!, { key: 'F2' });
    const input = screen.getByTestId('rename-input') as HTMLInputElement;
    fireEvent.change(input, { target: { value: 'c.md' } });
    fireEvent.submit(input.form!);
    await flush();
    expect(members).toEqual(['/home/u/.claude/agents/c.md']);
  });

  it('the row menu offers "Rename..." with its key', async () => {
    const fake = backend();
    setBridge(fake);
    render(<AppShell />);
    await flush();
    fireEvent.contextMenu(row(B)!);
    const item = screen.getByText('Rename...');
    expect(item.textContent).toContain('F2');
    fireEvent.click(item);
    expect((screen.getByTestId('rename-input') as HTMLInputElement).value).toBe('b.md');
    fireEvent.click(screen.getByTestId('rename-cancel'));
    expect(screen.queryByTestId('rename-dialog')).toBeNull();
    expect(fake.callsOf('RenameSkill')).toEqual([]);
  });
});
