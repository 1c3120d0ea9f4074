import { language } from '@codemirror/language';
import { EditorView } from '@codemirror/view';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { afterUnsavedSaved } from '../src/lib/unsavedGuard';
import { SkillEditor, type SkillEditorProps } from '../src/components/SkillEditor';
import type { Skill } from '../src/types';
import { FakeBackend, skill, TOOLS } from './support/fakeBackend';

const MD = '/home/u/.claude/agents/rev.md';
const JSON_PATH = '/home/u/.claude/settings.json';
const DIR = '/home/u/.claude/skills/pdf';

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

async function advance(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await flush();
}

function setup(s: Skill, fake = new FakeBackend(), over: Partial<SkillEditorProps> = {}) {
  setBridge(fake);
  const onSaved = vi.fn();
  const props: SkillEditorProps = {
    skill: s,
    tools: TOOLS,
    theme: 'dark',
    isTeamManaged: false,
    isDisabled: false,
    onToggleDisabled: vi.fn(),
    onSaved,
    ...over,
  };
  const r = render(<SkillEditor {...props} />);
  return { fake, onSaved, props, ...r };
}

function view(): EditorView {
  const el = screen.getByTestId('editor-host').querySelector('.cm-editor');
  const v = el && EditorView.findFromDOM(el as HTMLElement);
  if (!v) throw new Error('no editor');
  return v;
}

// A change as the user would make it (not marked as external).
function type(text: string) {
  act(() => {
    const v = view();
    v.dispatch({ changes: { from: v.state.doc.length, insert: text }, userEvent: 'input.type' });
  });
}

function modKey(key: string): boolean {
  let notPrevented = true;
  act(() => {
    notPrevented = fireEvent.keyDown(view().contentDOM, { key, ctrlKey: true });
  });
  return notPrevented;
}

function text(id: string): string {
  return screen.getByTestId(id).textContent ?? '';
}

beforeAll(() => {
  // jsdom has no layout; CodeMirror measures text ranges.
  const empty = () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
  Range.prototype.getClientRects ??= empty;
  Range.prototype.getBoundingClientRect ??= () => new DOMRect();
});

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  setBridge(null);
  vi.useRealTimers();
});

describe('opening files', () => {
  it('a Markdown skill opens in Preview without its frontmatter', () => {
    setup(skill(MD, { content: '---\nname: Rev\n---\n# Title\n\nBody <script>window.__x=1</script>', frontmatter: { name: 'Rev' } }));
    expect(screen.getByTestId('skill-editor').dataset.mode).toBe('preview');
    const preview = screen.getByTestId('markdown-preview');
    expect(preview.querySelector('h1')?.textContent).toBe('Title');
    expect(preview.querySelector('script')).toBeNull();
    expect(preview.textContent).not.toContain('name: Rev');
    expect(screen.getByTestId('mode-preview').dataset.active).toBe('true');
    expect(screen.getByTestId('metadata-panel')).toBeTruthy();
    expect(screen.queryByTestId('markdown-toolbar')).toBeNull();
  });

  it('a JSON skill opens in Edit, labelled JSON but highlighted as Markdown, with no Preview', () => {
    setup(skill(JSON_PATH, { content: '{\n  "a": 1\n}\n', size: 13 }));
    expect(screen.getByTestId('skill-editor').dataset.mode).toBe('edit');
    expect(screen.queryByTestId('mode-switch')).toBeNull();
    expect(screen.queryByTestId('metadata-panel')).toBeNull();
    expect(screen.queryByTestId('markdown-toolbar')).toBeNull();
    expect(text('status-language')).toBe('JSON');
    expect(view().state.facet(language)?.name).toBe('markdown');
    expect(text('status-lines')).toBe('4 lines');
    expect(text('status-chars')).toBe('13 chars');
    expect(text('status-words')).toBe('4 words');
    expect(text('status-size')).toBe('13 B');
  });

  it('shows badges, warnings, a shortened path and the disable toggle', () => {
    const long = '/home/user/' + 'x'.repeat(44) + '/a.md';
    const toggle = vi.fn();
    setup(skill(long, { tools: ['claude-code', 'cursor'] }), new FakeBackend(), {
      validationWarnings: [
        { path: long, type: 'a', message: 'Missing name' },
        { path: long, type: 'b', message: 'Missing description' },
      ],
      isDisabled: true,
      onToggleDisabled: toggle,
    });
    expect(screen.getAllByTestId('editor-tool-badge').map((b) => [b.querySelector('svg')?.getAttribute('data-glyph'), b.textContent])).toEqual([
      ['hexagon', ' Claude Code'],
      ['diamond-dot', ' Cursor'],
    ]);
    expect(text('editor-warnings')).toBe('2 warnings');
    expect(screen.getByTestId('editor-warnings').title).toBe('Missing name\nMissing description');
    expect(text('status-path')).toBe('...' + long.slice(-47));
    expect(screen.getByTestId('status-path').title).toBe(long);
    const t = screen.getByTestId('toggle-disabled');
    expect(t.textContent).toBe('Disabled');
    expect(t.title).toBe('This skill is disabled \u2014 click to enable');
    fireEvent.click(t);
    expect(toggle).toHaveBeenCalledTimes(1);
  });
});

describe('saving', () => {
  it('auto-saves once two seconds after the last change and keeps Edit', async () => {
    const { fake, onSaved } = setup(skill(MD, { content: '# A\n' }));
    fireEvent.click(screen.getByTestId('mode-edit'));
    type('x');
    expect(screen.getByTestId('unsaved-dot').title).toBe('Unsaved changes');
    await advance(1500);
    type('y');
    await advance(1999);
    expect(fake.callsOf('SaveSkill')).toEqual([]);
    await advance(1);
    expect(fake.callsOf('SaveSkill')).toEqual([[MD, '# A\nxy']]);
    expect(text('autosaved-label')).toBe('Auto-saved');
    expect(screen.queryByTestId('unsaved-dot')).toBeNull();
    expect(onSaved).toHaveBeenCalledTimes(1);
    const saved = onSaved.mock.calls[0][0] as Skill;
    expect(saved).toMatchObject({ path: MD, content: '# A\nxy', size: 6 });
    expect(saved.modified).toBe(Math.floor(Date.now() / 1000));
    await advance(1500);
    expect(screen.queryByTestId('autosaved-label')).toBeNull();
    // The pane stays in Edit; no second save without a change.
    expect(screen.getByTestId('skill-editor').dataset.mode).toBe('edit');
    await advance(5000);
    expect(fake.callsOf('SaveSkill')).toHaveLength(1);
  });

  it('Mod-s saves even without changes and shows Saved; the Save button stays disabled', async () => {
    const { fake } = setup(skill(JSON_PATH, { content: '{}' }));
    expect((screen.getByTestId('save-button') as HTMLButtonElement).disabled).toBe(true);
    expect(modKey('s')).toBe(false);
    await flush();
    expect(fake.callsOf('SaveSkill')).toEqual([[JSON_PATH, '{}']]);
    expect(text('saved-label')).toBe('Saved');
    expect((screen.getByTestId('save-button') as HTMLButtonElement).disabled).toBe(true);
    await advance(1500);
    expect(screen.queryByTestId('saved-label')).toBeNull();
  });

  it('runs one save at a time and keeps text and mark after a failure', async () => {
    const fake = new FakeBackend();
    fake.hold('SaveSkill');
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    setup(skill(JSON_PATH, { content: '{}' }), fake);
    type(' ');
    fireEvent.click(screen.getByTestId('save-button'));
    expect(text('save-button')).toBe('Saving...');
    expect((screen.getByTestId('save-button') as HTMLButtonElement).disabled).toBe(true);
    modKey('s');
    expect(fake.callsOf('SaveSkill')).toHaveLength(1);
    await act(async () => fake.pending('SaveSkill')[0].reject('disk full'));
    await flush();
    expect(err).toHaveBeenCalledWith('Save failed:', 'disk full');
    expect(screen.getByTestId('unsaved-dot')).toBeTruthy();
    expect(view().state.doc.toString()).toBe('{} ');
    expect(text('save-button')).toBe('Save');
    expect(screen.queryByTestId('saved-label')).toBeNull();
  });

  it('an auto-save that falls on a save in flight runs after it', async () => {
    const fake = new FakeBackend();
    fake.hold('SaveSkill');
    setup(skill(JSON_PATH, { content: '' }), fake);
    type('a');
    modKey('s');
    type('b');
    await advance(2000);
    expect(fake.callsOf('SaveSkill')).toEqual([[JSON_PATH, 'a']]);
    await act(async () => fake.pending('SaveSkill')[0].resolve(null));
    await flush();
    // Text typed during the save is still unsaved.
    expect(screen.getByTestId('unsaved-dot')).toBeTruthy();
    fake.release('SaveSkill');
    await advance(2000);
    expect(fake.callsOf('SaveSkill')).toEqual([[JSON_PATH, 'a'], [JSON_PATH, 'ab']]);
    expect(screen.queryByTestId('unsaved-dot')).toBeNull();
  });

  it('Edit, Preview and back keeps the typed text and the unsaved mark', async () => {
    const { fake } = setup(skill(MD, { content: '# A\n' }));
    fireEvent.click(screen.getByTestId('mode-edit'));
    type('\nnew words');
    fireEvent.click(screen.getByTestId('mode-preview'));
    expect(screen.getByTestId('markdown-preview').textContent).toContain('new words');
    expect(screen.getByTestId('unsaved-dot')).toBeTruthy();
    expect(text('status-words')).toBe('4 words');
    await advance(3000);
    // Entering Preview cancelled the pending auto-save.
    expect(fake.callsOf('SaveSkill')).toEqual([]);
    fireEvent.click(screen.getByTestId('mode-edit'));
    expect(view().state.doc.toString()).toBe('# A\n\nnew words');
    expect(screen.getByTestId('unsaved-dot')).toBeTruthy();
  });

  it('new content from outside returns a clean editor to the own file in Preview', () => {
    const s = skill(MD, { content: '# A\n' });
    const { rerender, props } = setup(s);
    fireEvent.click(screen.getByTestId('mode-edit'));
    rerender(<SkillEditor {...props} skill={{ ...s, id: 'reloaded', content: '# B\n' }} />);
    expect(screen.getByTestId('skill-editor').dataset.mode).toBe('preview');
    expect(screen.getByTestId('markdown-preview').textContent).toBe('B');
    expect(screen.queryByTestId('unsaved-dot')).toBeNull();
  });

  it('new content from outside never replaces unsaved text: the strip offers the choice', async () => {
    const s = skill(MD, { content: '# A\n', version: 'v1' });
    const { rerender, props, fake } = setup(s);
    fireEvent.click(screen.getByTestId('mode-edit'));
    type('local');
    rerender(<SkillEditor {...props} skill={{ ...s, id: 'reloaded', content: '# B\n', version: 'v2' }} />);
    expect(view().state.doc.toString()).toBe('# A\nlocal');
    expect(screen.getByTestId('disk-change-strip').textContent).toContain('Changed on disk');
    await advance(5000);
    expect(fake.callsOf('SaveSkill')).toEqual([]);
    fireEvent.click(screen.getByTestId('disk-reload'));
    expect(screen.queryByTestId('disk-change-strip')).toBeNull();
    expect(view().state.doc.toString()).toBe('# B\n');
    expect(screen.queryByTestId('unsaved-dot')).toBeNull();
  });
});

describe('changes made elsewhere', () => {
  // A disk the fake back end keeps: saves name the version they loaded and
  // are refused once another program changed the file.
  function diskBackend(path: string, initial: string) {
    const disk = { content: initial, version: 1 };
    const fake = new FakeBackend({
      ReadSkillFile: (p: string) =>
        p === path ? { content: disk.content, size: disk.content.length, language: 'json', version: `v${disk.version}` } : null,
      SaveSkill: (p: string, content: string, expected?: string) => {
        if (expected !== undefined && expected !== `v${disk.version}`) throw `file changed on disk: ${p}`;
        disk.content = content;
        disk.version += 1;
        return expected === undefined ? null : `v${disk.version}`;
      },
    });
    const outside = (content: string) => {
      disk.content = content;
      disk.version += 1;
      fake.emit('open-file-changed', { path });
    };
    return { disk, fake, outside };
  }

  it('a refused save keeps the text; Compare, Overwrite and Reload do what they say', async () => {
    const { disk, fake, outside } = diskBackend(JSON_PATH, 'one\n');
    setup(skill(JSON_PATH, { content: 'one\n', version: 'v1' }), fake);
    expect(fake.callsOf('WatchOpenFile')).toEqual([[JSON_PATH]]);
    type('mine\n');
    disk.content = 'one\ntheirs\n';
    disk.version += 1; // changed without an event: the save finds out
    await advance(2000);
    expect(fake.callsOf('SaveSkill')).toEqual([[JSON_PATH, 'one\nmine\n', 'v1']]);
    expect(disk.content).toBe('one\ntheirs\n');
    expect(text('disk-change-strip')).toContain('Changed on disk');
    expect(view().state.doc.toString()).toBe('one\nmine\n');
    fireEvent.click(screen.getByTestId('disk-compare'));
    const diff = await vi.waitFor(() => screen.getByTestId('disk-diff'), { timeout: 10000 });
    const rows = [...diff.querySelectorAll('[data-kind]')].map(
      (r) => `${(r as HTMLElement).dataset.kind}:${r.textContent}`,
    );
    expect(rows).toEqual(['same:  one', 'disk:- theirs', 'editor:+ mine']);
    // No auto-save runs over the strip.
    type('more\n');
    await advance(5000);
    expect(fake.callsOf('SaveSkill')).toHaveLength(1);
    fireEvent.click(screen.getByTestId('disk-overwrite'));
    await flush();
    expect(fake.callsOf('SaveSkill')[1]).toEqual([JSON_PATH, 'one\nmine\nmore\n', 'v2']);
    expect(disk.content).toBe('one\nmine\nmore\n');
    expect(screen.queryByTestId('disk-change-strip')).toBeNull();
    // Another change while dirty, then Reload.
    type('x');
    outside('from elsewhere\n');
    await flush();
    expect(text('disk-change-strip')).toContain('Changed on disk');
    fireEvent.click(screen.getByTestId('disk-reload'));
    await flush();
    expect(view().state.doc.toString()).toBe('from elsewhere\n');
    expect(screen.queryByTestId('unsaved-dot')).toBeNull();
  });

  it('a clean editor takes a change made elsewhere by itself; its own saves raise nothing', async () => {
    const { fake, outside } = diskBackend(JSON_PATH, '{}');
    const { onSaved } = setup(skill(JSON_PATH, { content: '{}', version: 'v1' }), fake);
    type(' ');
    await advance(2000);
    fake.emit('open-file-changed', { path: JSON_PATH }); // our own write seen by the watch
    await flush();
    expect(screen.queryByTestId('disk-change-strip')).toBeNull();
    outside('{"a":1}');
    await flush();
    expect(view().state.doc.toString()).toBe('{"a":1}');
    expect(screen.queryByTestId('disk-change-strip')).toBeNull();
    expect(onSaved).toHaveBeenLastCalledWith(expect.objectContaining({ content: '{"a":1}', version: 'v3' }));
  });

  it('leaving saves unsaved text first and stays when that fails', async () => {
    const { disk, fake } = diskBackend(JSON_PATH, '{}');
    setup(skill(JSON_PATH, { content: '{}', version: 'v1' }), fake);
    type('1');
    const went = vi.fn();
    afterUnsavedSaved(went);
    await flush();
    expect(disk.content).toBe('{}1');
    expect(went).toHaveBeenCalledTimes(1);
    type('2');
    fake.handlers.SaveSkill = () => {
      throw 'open /home/u/.claude/settings.json: permission denied';
    };
    afterUnsavedSaved(went);
    await flush();
    expect(went).toHaveBeenCalledTimes(1);
    expect(text('disk-change-strip')).toContain('permission denied');
    expect(view().state.doc.toString()).toBe('{}12');
  });
});

describe('editor keys and toolbar', () => {
  it('Mod-b bolds inside the editor and does not reach the window', () => {
    setup(skill(MD, { content: '' }));
    fireEvent.click(screen.getByTestId('mode-edit'));
    const windowKeys = vi.fn();
    window.addEventListener('keydown', windowKeys);
    try {
      modKey('b');
    } finally {
      window.removeEventListener('keydown', windowKeys);
    }
    expect(windowKeys).not.toHaveBeenCalled();
    const v = view();
    expect(v.state.doc.toString()).toBe('**text**');
    expect(v.state.sliceDoc(v.state.selection.main.from, v.state.selection.main.to)).toBe('text');
    expect(screen.getByTestId('unsaved-dot')).toBeTruthy();
  });

  it('toolbar buttons act on the selection and count as edits', async () => {
    const { fake } = setup(skill(MD, { content: 'see docs' }));
    fireEvent.click(screen.getByTestId('mode-edit'));
    act(() => view().dispatch({ selection: { anchor: 4, head: 8 } }));
    fireEvent.click(screen.getByTitle('Link'));
    expect(view().state.doc.toString()).toBe('see [docs](url)');
    fireEvent.click(screen.getByTitle('Heading 2'));
    expect(view().state.doc.toString()).toBe('## see [docs](url)');
    await advance(2000);
    expect(fake.callsOf('SaveSkill')).toEqual([[MD, '## see [docs](url)']]);
  });
});

describe('team-managed files', () => {
  it('are read-only: lock strip, no Save button, no saves', async () => {
    const { fake } = setup(skill(JSON_PATH, { content: '{}' }), new FakeBackend(), { isTeamManaged: true });
    expect(text('team-managed-strip')).toBe(
      ' This file is managed by your team. Changes will be overwritten on next sync.',
    );
    expect(screen.queryByTestId('save-button')).toBeNull();
    const v = view();
    expect(v.state.readOnly).toBe(true);
    expect(v.contentDOM.getAttribute('contenteditable')).toBe('false');
    modKey('s');
    await advance(3000);
    expect(fake.callsOf('SaveSkill')).toEqual([]);
  });
});

describe('auxiliary files', () => {
  const aux = [
    { path: `${DIR}/scripts/run.py`, relPath: 'scripts/run.py', type: 'script' },
    { path: `${DIR}/refs/a/b.md`, relPath: 'refs/a/b.md', type: 'markdown' },
    { path: `${DIR}/refs/c.md`, relPath: 'refs/c.md', type: 'markdown' },
  ];
  const folderSkill = () => skill(`${DIR}/SKILL.md`, { name: 'PDF', directory: DIR, auxiliaryFiles: aux, content: '# PDF\n', size: 6 });

  it('lists the tree and opens a Python file, highlighted as Python in Edit', async () => {
    const fake = new FakeBackend({
      ReadSkillFile: (p: string) => ({ content: 'print("é")\n', size: 13, language: p.endsWith('.py') ? 'python' : 'markdown' }),
    });
    setup(folderSkill(), fake);
    const chevron = () => screen.getByTestId('files-toggle').querySelector('svg')?.getAttribute('data-glyph');
    expect([chevron(), text('files-toggle')]).toEqual(['chevron-right', ' Files (3)']);
    fireEvent.click(screen.getByTestId('files-toggle'));
    expect([chevron(), text('files-toggle')]).toEqual(['chevron-down', ' Files (3)']);
    expect(screen.getAllByTestId('file-tree-folder').map((f) => f.dataset.name)).toEqual(['scripts', 'refs', 'a']);
    expect(screen.getAllByTestId('file-tree-file').map((f) => f.textContent)).toEqual([
      ' run.py',
      ' b.md',
      ' c.md',
    ]);
    expect(screen.getByTestId('file-tree-own').dataset.current).toBe('true');

    fireEvent.click(screen.getAllByTestId('file-tree-file')[0]);
    await flush();
    expect(fake.callsOf('ReadSkillFile')).toEqual([[`${DIR}/scripts/run.py`]]);
    // A script opens in Edit, highlighted, with no Preview to switch to.
    expect(screen.getByTestId('skill-editor').dataset.mode).toBe('edit');
    expect(screen.queryByTestId('mode-edit')).toBeNull();
    expect(view().state.facet(language)?.name).toBe('python');
    expect(text('editor-title')).toBe('PDF \u203A scripts/run.py');
    expect(text('status-language')).toBe('Python');
    expect(text('status-size')).toBe('12 B');
    expect(screen.queryByTestId('metadata-panel')).toBeNull();
    expect(screen.getAllByTestId('file-tree-file')[0].dataset.current).toBe('true');

    // An auxiliary save writes that file and keeps it open.
    type('x');
    modKey('s');
    await flush();
    expect(fake.callsOf('SaveSkill')).toEqual([[`${DIR}/scripts/run.py`, 'print("é")\nx']]);
    expect(screen.getByTestId('skill-editor').dataset.path).toBe(`${DIR}/scripts/run.py`);

    fireEvent.click(screen.getByTestId('editor-title-link'));
    expect(screen.getByTestId('skill-editor').dataset.path).toBe(`${DIR}/SKILL.md`);
    expect(screen.getByTestId('skill-editor').dataset.mode).toBe('preview');
  });

  it('a Markdown auxiliary file opens in Preview; a failed read keeps the current file', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = new FakeBackend({
      ReadSkillFile: (p: string) => {
        if (p.endsWith('c.md')) throw 'path is outside user home';
        return { content: '# B file', size: 8, language: 'markdown' };
      },
    });
    setup(folderSkill(), fake);
    fireEvent.click(screen.getByTestId('files-toggle'));
    fireEvent.click(screen.getAllByTestId('file-tree-file')[1]);
    await flush();
    expect(screen.getByTestId('skill-editor').dataset.mode).toBe('preview');
    expect(screen.getByTestId('markdown-preview').textContent).toBe('B file');
    fireEvent.click(screen.getAllByTestId('file-tree-file')[2]);
    await flush();
    expect(err).toHaveBeenCalledWith('Failed to read aux file:', 'path is outside user home');
    expect(screen.getByTestId('skill-editor').dataset.path).toBe(`${DIR}/refs/a/b.md`);
  });
});

describe('metadata refresh', () => {
  it('takes the rewritten file after a metadata save and keeps the mode', async () => {
    const s = skill(MD, { content: '---\nname: Old\n---\nbody\n', frontmatter: { name: 'Old' } });
    const rewritten = skill(MD, { content: '---\nname: New\n---\nbody\n', frontmatter: { name: 'New' } });
    const fake = new FakeBackend({ GetSkills: () => [skill('/other.md'), rewritten] });
    const { onSaved } = setup(s, fake);
    fireEvent.click(screen.getByTestId('mode-edit'));
    const input = screen.getByLabelText('name') as HTMLInputElement;
    fireEvent.change(input, { target: { value: 'New' } });
    fireEvent.blur(input);
    await flush();
    expect(fake.callsOf('UpdateSkillMetadata')).toEqual([[MD, { name: 'New' }]]);
    expect(onSaved).toHaveBeenCalledWith(rewritten);
    expect(view().state.doc.toString()).toBe('---\nname: New\n---\nbody\n');
    expect(screen.queryByTestId('unsaved-dot')).toBeNull();
    expect(screen.getByTestId('skill-editor').dataset.mode).toBe('edit');
  });
});
