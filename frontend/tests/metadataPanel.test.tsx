import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { MetadataPanel } from '../src/components/MetadataPanel';
import type { Skill } from '../src/types';
import { FakeBackend, skill, TOOLS } from './support/fakeBackend';

const P = '/home/u/.cursor/rules/style.mdc';

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

function setup(s: Skill, fake = new FakeBackend()) {
  setBridge(fake);
  const onMetadataSaved = vi.fn();
  const r = render(<MetadataPanel skill={s} tools={TOOLS} onMetadataSaved={onMetadataSaved} />);
  return { fake, onMetadataSaved, ...r };
}

function rowKeys(): string[] {
  return screen.getAllByTestId('metadata-field').map((r) => r.dataset.key ?? '');
}

function input(key: string): HTMLInputElement {
  return screen.getByLabelText(key) as HTMLInputElement;
}

function commit(key: string, value: string) {
  fireEvent.change(input(key), { target: { value } });
  fireEvent.blur(input(key));
}

afterEach(() => {
  cleanup();
  setBridge(null);
  vi.useRealTimers();
});

describe('MetadataPanel', () => {
  it('without frontmatter offers name and description; typing a name sends only it', async () => {
    const { fake, onMetadataSaved } = setup(skill(P, { frontmatter: {}, tool: 'cursor', tools: ['cursor'], category: 'rule' }));
    expect(screen.getByTestId('metadata-header').textContent).toContain('(no frontmatter)');
    expect(rowKeys()).toEqual(['name', 'description']);
    expect(input('name').style.fontStyle).toBe('italic');
    commit('name', 'Style');
    await flush();
    expect(fake.callsOf('UpdateSkillMetadata')).toEqual([[P, { name: 'Style' }]]);
    expect(onMetadataSaved).toHaveBeenCalledTimes(1);
  });

  it.each(['name', 'description'])('typing into the empty %s field keeps the same input and its focus', (key) => {
    setup(skill(P, { frontmatter: {}, tool: 'cursor', tools: ['cursor'], category: 'rule' }));
    const box = input(key);
    box.focus();
    fireEvent.change(box, { target: { value: 'x' } });
    expect(input(key)).toBe(box);
    expect(document.activeElement).toBe(box);
    fireEvent.change(box, { target: { value: 'xy' } });
    expect(input(key).value).toBe('xy');
    expect(rowKeys()).toEqual(['name', 'description']);
  });

  it('orders rows, shows the read-only line from the record and never sends tool', async () => {
    const s = skill(P, {
      tool: 'cursor',
      tools: ['cursor', 'claude-code'],
      category: 'rule',
      frontmatter: { zeta: 'z', tool: 'cursor', description: 'd', Model: 'm', name: 'n' },
    });
    const { fake } = setup(s);
    expect(rowKeys()).toEqual(['name', 'description', 'Model', 'zeta']);
    const ro = screen.getByTestId('metadata-readonly');
    expect(ro.textContent).toContain('tools');
    expect(screen.getAllByTestId('metadata-tool-badge').map((b) => [b.querySelector('svg')?.getAttribute('data-glyph'), b.textContent])).toEqual([
      ['diamond-dot', ' Cursor'],
      ['hexagon', ' Claude Code'],
    ]);
    expect(screen.getByTestId('metadata-category').textContent).toBe('rule');
    expect(screen.getAllByTestId('metadata-remove').map((b) => b.title)).toEqual(['Remove "Model"', 'Remove "zeta"']);
    commit('description', 'new');
    await flush();
    expect(fake.callsOf('UpdateSkillMetadata')).toEqual([[P, { zeta: 'z', description: 'new', Model: 'm', name: 'n' }]]);
  });

  it('leaving a field unchanged makes no call; Enter leaves and commits', async () => {
    const { fake } = setup(skill(P, { frontmatter: { name: 'n' } }));
    fireEvent.blur(input('name'));
    await flush();
    expect(fake.callsOf('UpdateSkillMetadata')).toEqual([]);
    input('name').focus();
    fireEvent.change(input('name'), { target: { value: 'm' } });
    fireEvent.keyDown(input('name'), { key: 'Enter' });
    await flush();
    expect(document.activeElement).not.toBe(input('name'));
    expect(fake.callsOf('UpdateSkillMetadata')).toEqual([[P, { name: 'm' }]]);
  });

  it('adds a normalised key, ignores an existing one, and removes the last field', async () => {
    const { fake } = setup(skill(P, { frontmatter: { name: 'n' } }));
    fireEvent.click(screen.getByTestId('metadata-add'));
    const box = screen.getByTestId('metadata-new-name') as HTMLInputElement;
    expect(document.activeElement).toBe(box);
    expect(box.placeholder).toBe('field name');
    fireEvent.change(box, { target: { value: '  Allowed   Tools ' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await flush();
    expect(fake.callsOf('UpdateSkillMetadata')).toEqual([[P, { name: 'n', allowed_tools: '' }]]);
    expect(screen.queryByTestId('metadata-new-name')).toBeNull();

    fireEvent.click(screen.getByTestId('metadata-add'));
    fireEvent.change(screen.getByTestId('metadata-new-name'), { target: { value: 'NAME' } });
    fireEvent.mouseDown(screen.getByTestId('metadata-add-confirm'));
    await flush();
    expect(fake.callsOf('UpdateSkillMetadata')).toHaveLength(1);

    fireEvent.click(screen.getByTestId('metadata-add'));
    fireEvent.change(screen.getByTestId('metadata-new-name'), { target: { value: 'x' } });
    fireEvent.keyDown(screen.getByTestId('metadata-new-name'), { key: 'Escape' });
    await flush();
    expect(screen.queryByTestId('metadata-new-name')).toBeNull();
    expect(fake.callsOf('UpdateSkillMetadata')).toHaveLength(1);

    // The record has not been reloaded; removal works on the working fields.
    fireEvent.click(screen.getByTitle('Remove "allowed_tools"'));
    await flush();
    expect(fake.callsOf('UpdateSkillMetadata')[1]).toEqual([P, { name: 'n' }]);
  });

  it('removing the last remaining field sends an empty map', async () => {
    const { fake } = setup(skill(P, { frontmatter: { model: 'x' } }));
    fireEvent.click(screen.getByTitle('Remove "model"'));
    await flush();
    expect(fake.callsOf('UpdateSkillMetadata')).toEqual([[P, {}]]);
  });

  it('keeps one save in flight, shows Saved for 1.2 s, and logs failures', async () => {
    vi.useFakeTimers();
    const fake = new FakeBackend();
    fake.hold('UpdateSkillMetadata');
    const { onMetadataSaved } = setup(skill(P, { frontmatter: { name: 'n', description: 'd' } }), fake);
    commit('name', 'a');
    commit('description', 'b');
    expect(fake.callsOf('UpdateSkillMetadata')).toEqual([[P, { name: 'a', description: 'd' }]]);
    await act(async () => fake.pending('UpdateSkillMetadata')[0].resolve(null));
    await flush();
    expect(screen.getByTestId('metadata-saved').textContent).toBe('Saved');
    expect(onMetadataSaved).toHaveBeenCalledTimes(1);
    await act(async () => {
      vi.advanceTimersByTime(1199);
    });
    expect(screen.queryByTestId('metadata-saved')).toBeTruthy();
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(screen.queryByTestId('metadata-saved')).toBeNull();

    // The dropped value goes out with the next save.
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.release('UpdateSkillMetadata');
    fake.handlers.UpdateSkillMetadata = () => {
      throw 'read file: gone';
    };
    commit('name', 'c');
    await flush();
    expect(fake.callsOf('UpdateSkillMetadata')[1]).toEqual([P, { name: 'c', description: 'b' }]);
    expect(err).toHaveBeenCalledWith('Metadata save failed:', 'read file: gone');
    expect(screen.queryByTestId('metadata-saved')).toBeNull();
    expect(onMetadataSaved).toHaveBeenCalledTimes(1);
  });

  it('a new record replaces the working fields; the panel collapses', () => {
    const s = skill(P, { frontmatter: { name: 'a' } });
    const { rerender } = setup(s);
    fireEvent.change(input('name'), { target: { value: 'typed' } });
    rerender(<MetadataPanel skill={{ ...s, frontmatter: { name: 'fresh', model: 'm' } }} tools={TOOLS} onMetadataSaved={() => {}} />);
    expect(input('name').value).toBe('fresh');
    expect(rowKeys()).toEqual(['name', 'model']);
    fireEvent.click(screen.getByTestId('metadata-toggle'));
    expect(screen.queryAllByTestId('metadata-field')).toHaveLength(0);
    expect(screen.getByTestId('metadata-toggle').textContent).toBe('Show');
    fireEvent.click(screen.getByTestId('metadata-header'));
    expect(screen.getByTestId('metadata-toggle').textContent).toBe('Hide');
  });
});
