// The editor's script is not part of the page's start: it loads when the
// user first moves the pointer or opens a skill, and the main pane shows the
// editor once it has arrived. Each test gets fresh modules, so nothing is
// loaded before it starts.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, skill } from './support/fakeBackend';

const A = '/home/u/.claude/agents/a.md';
const EDITOR = '../src/components/SkillEditor';
const SETTINGS = '../src/components/SettingsView';
const MARKETPLACE = '../src/components/MarketplaceView';

let editorEvaluated = false;
let settingsEvaluated = false;
let marketplaceEvaluated = false;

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

// The loads a pointer move starts finish inside the test that made them: one
// still running would land in the next test's fresh modules and skip its mock.
async function finishWarmLoads() {
  const { loadSkillEditor } = await import('../src/components/LazySkillEditor');
  const { loadViews } = await import('../src/components/lazyViews');
  await act(async () => {
    await Promise.all([loadSkillEditor(), loadViews()]);
  });
}

function row(path: string): HTMLElement {
  const el = document.querySelector(`[data-testid="skill-row"][data-path="${path}"]`);
  if (!el) throw new Error(`no row for ${path}`);
  return el as HTMLElement;
}

beforeEach(() => {
  vi.resetModules();
  editorEvaluated = false;
  settingsEvaluated = false;
  marketplaceEvaluated = false;
});

afterEach(() => {
  cleanup();
  vi.doUnmock(EDITOR);
  vi.doUnmock(SETTINGS);
  vi.doUnmock(MARKETPLACE);
});

function watchViewModules() {
  vi.doMock(SETTINGS, async (importOriginal) => {
    settingsEvaluated = true;
    return await importOriginal();
  });
  vi.doMock(MARKETPLACE, async (importOriginal) => {
    marketplaceEvaluated = true;
    return await importOriginal();
  });
}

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
    await finishWarmLoads();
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

describe('the lazily loaded views', () => {
  it('are not loaded at start; a view opened before its script arrived shows once it has', async () => {
    watchViewModules();
    await mountFresh(new FakeBackend({ GetSkills: () => [skill(A)] }));
    expect(screen.getByTestId('skill-row')).toBeTruthy();
    expect(settingsEvaluated).toBe(false);
    expect(marketplaceEvaluated).toBe(false);

    fireEvent.click(screen.getByTestId('open-settings'));
    expect(await screen.findByTestId('settings-view', {}, { timeout: 15000 })).toBeTruthy();
    // The layout around the view stayed while it loaded.
    expect(screen.getByTestId('main-pane')).toBeTruthy();
    expect(screen.getByTestId('sidebar')).toBeTruthy();
  });

  it('the first pointer move loads them ahead of use', async () => {
    watchViewModules();
    await mountFresh(new FakeBackend({ GetSkills: () => [skill(A)] }));
    fireEvent.pointerMove(screen.getByTestId('sidebar'));
    await vi.waitFor(() => expect(settingsEvaluated && marketplaceEvaluated).toBe(true), { timeout: 15000 });
    // Loaded: the view shows in the same pass as the click.
    fireEvent.click(screen.getByTestId('open-marketplace'));
    expect(screen.getByTestId('marketplace-view')).toBeTruthy();
    await finishWarmLoads();
  });

  it('a failed load goes to the error boundary', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.doMock(SETTINGS, () => {
      throw new Error('settings script missing');
    });
    await mountFresh(new FakeBackend({ GetSkills: () => [skill(A)] }));
    fireEvent.click(screen.getByTestId('open-settings'));
    expect(await screen.findByTestId('error-boundary', {}, { timeout: 15000 })).toBeTruthy();
  });
});
