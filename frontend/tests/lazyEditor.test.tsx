// The editor's script is not part of the page's start: it loads when the
// user first moves the pointer or opens a skill, and the main pane shows the
// editor once it has arrived. Each test gets fresh modules, so nothing is
// loaded before it starts.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, skill } from './support/fakeBackend';

const A = '/home/u/.claude/agents/a.md';
const EDITOR = '../src/components/SkillEditor';

let editorEvaluated = false;

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

// Mounts the page as main.tsx does, on modules loaded after the mocks.
async function mountFresh(fake: FakeBackend) {
  const { setBridge } = await import('../src/bridge');
  const { AppShell } = await import('../src/components/AppShell');
  const { ErrorBoundary } = await import('../src/components/ErrorBoundary');
  setBridge(fake);
  render(
    <ErrorBoundary>
      <AppShell />
    </ErrorBoundary>,
  );
  await flush();
}

function row(path: string): HTMLElement {
  const el = document.querySelector(`[data-testid="skill-row"][data-path="${path}"]`);
  if (!el) throw new Error(`no row for ${path}`);
  return el as HTMLElement;
}

beforeEach(() => {
  vi.resetModules();
  editorEvaluated = false;
});

afterEach(() => {
  cleanup();
  vi.doUnmock(EDITOR);
});

function watchEditorModule() {
  vi.doMock(EDITOR, async (importOriginal) => {
    editorEvaluated = true;
    return await importOriginal();
  });
}

describe('the lazily loaded editor', () => {
  it('is not loaded at start, and the first pointer move over the window loads it', async () => {
    watchEditorModule();
    await mountFresh(new FakeBackend({ GetSkills: () => [skill(A)] }));
    expect(screen.getByTestId('skill-row')).toBeTruthy();
    expect(editorEvaluated).toBe(false);

    fireEvent.pointerMove(screen.getByTestId('sidebar'));
    await vi.waitFor(() => expect(editorEvaluated).toBe(true));
  });

  it('shows the skill opened before the script arrived, with its content', async () => {
    watchEditorModule();
    await mountFresh(new FakeBackend({ GetSkills: () => [skill(A, { name: 'Alpha', content: 'lazy body' })] }));
    fireEvent.click(row(A));
    expect(row(A).getAttribute('data-active')).toBe('true');
    // The editor's module is large: under a loaded machine its first import
    // takes longer than findBy's default second.
    expect((await screen.findByTestId('skill-editor', {}, { timeout: 15000 })).textContent).toContain('Alpha');
    expect(screen.getByTestId('skill-content').textContent).toBe('lazy body');
    expect(editorEvaluated).toBe(true);
  });

  it('sends a failed load to the error boundary instead of an empty pane', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.doMock(EDITOR, () => {
      throw new Error('editor script missing');
    });
    await mountFresh(new FakeBackend({ GetSkills: () => [skill(A)] }));
    fireEvent.click(row(A));
    expect(await screen.findByTestId('error-boundary', {}, { timeout: 15000 })).toBeTruthy();
    expect(screen.queryByTestId('skill-editor')).toBeNull();
  });
});
