import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { NewSkillDialog } from '../src/components/NewSkillDialog';
import type { SkillTemplate, ToolMeta } from '../src/types';
import { FakeBackend, skill, TOOLS } from './support/fakeBackend';

const ALL_TOOLS: ToolMeta[] = [...TOOLS, { id: 'aider', label: 'Aider', color: '#14b8a6', icon: '\u25A3' }];

const SUBDIRS: Record<string, string> = { cursor: '.cursor/rules', aider: '', 'claude-code': '.claude/agents' };
const FILENAMES: Record<string, string> = { cursor: 'rules.mdc', aider: 'CONVENTIONS.md', 'claude-code': 'agent.md' };

const TEMPLATES: SkillTemplate[] = [
  { id: 'cursor-rule-python', name: 'Cursor Rule (Python)', description: 'Cursor rules for Python projects', tool: 'cursor', category: 'rule', content: '# P\n' },
  { id: 'kiro-steering', name: 'Kiro Steering File', description: 'A Kiro steering file', tool: 'kiro', category: 'rule', content: '# K\n' },
];

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

function backend(over: Record<string, (...a: any[]) => unknown> = {}) {
  return new FakeBackend({
    SelectDirectory: () => '/p',
    GetDefaultSubdir: (t: string) => SUBDIRS[t] ?? '',
    GetDefaultFilename: (t: string) => FILENAMES[t] ?? 'x.md',
    CreateSkill: (path: string, tool: string, name: string) => skill(path, { name, tool: tool as never }),
    CreateFromTemplate: (_id: string, name: string, path: string) => skill(path, { name }),
    ...over,
  });
}

function setup(fake = backend(), templates: SkillTemplate[] = TEMPLATES) {
  setBridge(fake);
  const onClose = vi.fn();
  const onCreated = vi.fn();
  render(<NewSkillDialog tools={ALL_TOOLS} templates={templates} onClose={onClose} onCreated={onCreated} />);
  return { fake, onClose, onCreated };
}

const el = (id: string) => screen.getByTestId(id) as HTMLInputElement;
const typeName = (v: string) => fireEvent.change(el('new-skill-name'), { target: { value: v } });

afterEach(() => {
  cleanup();
  setBridge(null);
});

describe('NewSkillDialog', () => {
  it('starts empty with the first tool and the name focused', () => {
    setup();
    expect(document.activeElement).toBe(el('new-skill-name'));
    expect(el('new-skill-name').placeholder).toBe('e.g. Code Review Guidelines');
    expect(el('new-skill-tool').value).toBe('claude-code');
    expect([...el('new-skill-tool').querySelectorAll('option')].map((o) => o.textContent)).toEqual([
      'Claude Code',
      'Gemini CLI',
      'Cursor',
      'Aider',
    ]);
    expect(el('new-skill-path').placeholder).toBe('Select a directory...');
    expect(screen.getAllByTestId('template-card')).toHaveLength(2);
  });

  it('validates name, then path', async () => {
    const { fake } = setup();
    fireEvent.change(el('new-skill-path'), { target: { value: '/p/x.md' } });
    fireEvent.click(screen.getByTestId('new-skill-create'));
    expect(screen.getByTestId('new-skill-error').textContent).toBe('Name is required');
    fireEvent.change(el('new-skill-path'), { target: { value: '  ' } });
    typeName('Code Review');
    fireEvent.click(screen.getByTestId('new-skill-create'));
    expect(screen.getByTestId('new-skill-error').textContent).toBe('Path is required. Click Browse to select a directory.');
    await flush();
    expect(fake.callsOf('CreateSkill')).toEqual([]);
  });

  it('Browse builds the path; changing the tool swaps only the file name', async () => {
    const { fake } = setup();
    typeName('Code Review');
    fireEvent.change(el('new-skill-tool'), { target: { value: 'cursor' } });
    await flush();
    expect(el('new-skill-path').value).toBe('');
    fireEvent.click(screen.getByTestId('new-skill-browse'));
    await flush();
    expect(fake.callsOf('GetDefaultSubdir')).toEqual([['cursor']]);
    expect(el('new-skill-path').value).toBe('/p/.cursor/rules/code-review.mdc');
    fireEvent.change(el('new-skill-tool'), { target: { value: 'aider' } });
    await flush();
    expect(el('new-skill-path').value).toBe('/p/.cursor/rules/code-review.yml');
    // The path is not recomputed when the name changes afterwards.
    typeName('Other');
    expect(el('new-skill-path').value).toBe('/p/.cursor/rules/code-review.yml');
  });

  it('without a name Browse and tool changes use the default file names', async () => {
    setup();
    fireEvent.click(screen.getByTestId('new-skill-browse'));
    await flush();
    expect(el('new-skill-path').value).toBe('/p/.claude/agents/agent.md');
    fireEvent.change(el('new-skill-tool'), { target: { value: 'aider' } });
    await flush();
    expect(el('new-skill-path').value).toBe('/p/.claude/agents/CONVENTIONS.md');
  });

  it('a cancelled chooser changes nothing', async () => {
    const { fake } = setup(backend({ SelectDirectory: () => '' }));
    fireEvent.change(el('new-skill-path'), { target: { value: '/keep.md' } });
    fireEvent.click(screen.getByTestId('new-skill-browse'));
    await flush();
    expect(el('new-skill-path').value).toBe('/keep.md');
    expect(fake.callsOf('GetDefaultSubdir')).toEqual([]);
  });

  it('Enter creates a blank skill with the trimmed name and the path as typed', async () => {
    const { fake, onCreated } = setup();
    typeName('  Code Review ');
    fireEvent.change(el('new-skill-path'), { target: { value: ' /p/a.md' } });
    fireEvent.keyDown(el('new-skill-name'), { key: 'Enter' });
    await flush();
    expect(fake.callsOf('CreateSkill')).toEqual([[' /p/a.md', 'claude-code', 'Code Review']]);
    expect(onCreated).toHaveBeenCalledTimes(1);
    expect(onCreated.mock.calls[0][0].path).toBe(' /p/a.md');
  });

  it('a template keeps a typed name, takes its tool, and creates from the template', async () => {
    const { fake, onCreated } = setup();
    typeName('Mine');
    fireEvent.click(screen.getAllByTestId('template-card')[0]);
    expect(el('new-skill-name').value).toBe('Mine');
    expect(el('new-skill-tool').value).toBe('cursor');
    expect(screen.getAllByTestId('template-card')[0].dataset.selected).toBe('true');
    // A template whose tool is not known shows no badge.
    expect(screen.getAllByTestId('template-card')[1].querySelectorAll('span')).toHaveLength(0);
    fireEvent.change(el('new-skill-path'), { target: { value: '/p/m.mdc' } });
    fireEvent.click(screen.getByTestId('new-skill-create'));
    await flush();
    expect(fake.callsOf('CreateFromTemplate')).toEqual([['cursor-rule-python', 'Mine', '/p/m.mdc']]);
    expect(fake.callsOf('CreateSkill')).toEqual([]);
    expect(onCreated).toHaveBeenCalledTimes(1);
  });

  it('a template fills an empty name; clearing it keeps name and tool', async () => {
    const { fake } = setup();
    fireEvent.click(screen.getAllByTestId('template-card')[1]);
    expect(el('new-skill-name').value).toBe('Kiro Steering File');
    fireEvent.click(screen.getByTestId('clear-template'));
    expect(screen.queryByTestId('clear-template')).toBeNull();
    expect(el('new-skill-name').value).toBe('Kiro Steering File');
    fireEvent.change(el('new-skill-path'), { target: { value: '/p/k.md' } });
    fireEvent.click(screen.getByTestId('new-skill-create'));
    await flush();
    expect(fake.callsOf('CreateSkill')).toEqual([['/p/k.md', 'kiro', 'Kiro Steering File']]);
  });

  it('shows the failure text and stays open; Enter while creating does nothing', async () => {
    const fake = backend();
    fake.hold('CreateSkill');
    const { onCreated, onClose } = setup(fake);
    typeName('X');
    fireEvent.change(el('new-skill-path'), { target: { value: '/p/x.md' } });
    fireEvent.keyDown(el('new-skill-name'), { key: 'Enter' });
    await flush();
    expect(screen.getByTestId('new-skill-create').textContent).toBe('Creating...');
    expect((screen.getByTestId('new-skill-create') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(el('new-skill-name'), { key: 'Enter' });
    await flush();
    expect(fake.callsOf('CreateSkill')).toHaveLength(1);
    await act(async () => fake.pending('CreateSkill')[0].reject('open /p/x.md: file exists'));
    await flush();
    expect(screen.getByTestId('new-skill-error').textContent).toBe('open /p/x.md: file exists');
    expect(screen.getByTestId('new-skill-create').textContent).toBe('Create');
    expect(el('new-skill-name').value).toBe('X');

    fake.release('CreateSkill');
    fake.handlers.CreateSkill = () => {
      throw '';
    };
    fireEvent.click(screen.getByTestId('new-skill-create'));
    await flush();
    expect(screen.getByTestId('new-skill-error').textContent).toBe('Failed to create skill');
    expect(onCreated).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });

  it('Escape, Cancel and a click on the overlay close it; a click in the panel does not', () => {
    const { onClose } = setup(backend(), []);
    expect(screen.queryByTestId('template-grid')).toBeNull();
    fireEvent.mouseDown(screen.getByTestId('new-skill-panel'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(el('new-skill-name'), { key: 'Escape' });
    fireEvent.click(screen.getByTestId('new-skill-cancel'));
    fireEvent.mouseDown(screen.getByTestId('new-skill-dialog'));
    expect(onClose).toHaveBeenCalledTimes(3);
  });
});
