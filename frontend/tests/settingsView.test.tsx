import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { SettingsView } from '../src/components/SettingsView';
import type { Settings } from '../src/types';
import { FakeBackend, TOOLS } from './support/fakeBackend';

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

const BASE: Settings = {
  customPaths: { cursor: ['/data/cursor-rules'] },
  theme: 'dark',
  scanOnStartup: true,
  runInBackground: false,
  lastUpdateCheck: 1700000000,
  dismissedVersion: 'v2.0.0',
};

const LONG = '/home/someone/' + 'deeply/nested/'.repeat(4) + 'claude/agents/folder';

function backend(over: Record<string, (...a: any[]) => unknown> = {}) {
  return new FakeBackend({
    GetDefaultScanPaths: () => ({ 'claude-code': ['/home/u/.claude/agents', LONG], cursor: ['/home/u/.cursor/rules'] }),
    GetVersion: () => 'v1.4.2',
    SelectDirectoryForTool: () => '/data/skills',
    ...over,
  });
}

type SaveFn = (s: Settings) => Promise<void>;

async function mount(fake: FakeBackend, onSave: SaveFn = vi.fn(async () => undefined), settings = BASE) {
  setBridge(fake);
  const onClose = vi.fn();
  const r = render(
    <StrictMode>
      <SettingsView settings={settings} tools={TOOLS} onSave={onSave} onClose={onClose} syncStatus={null} onRefreshSync={() => undefined} />
    </StrictMode>,
  );
  await flush();
  return { ...r, onSave: onSave as ReturnType<typeof vi.fn>, onClose };
}

function tool(id: string): HTMLElement {
  return document.querySelector(`[data-testid="scan-tool"][data-tool="${id}"]`) as HTMLElement;
}

function customPaths(id: string): string[] {
  return within(tool(id))
    .queryAllByTestId('custom-path')
    .map((e) => e.getAttribute('data-path')!);
}

afterEach(() => {
  cleanup();
  setBridge(null);
});

describe('SettingsView', () => {
  it('lists each tool with its default and custom paths, shortened with the full path as tooltip', async () => {
    await mount(backend());
    expect(screen.getAllByTestId('scan-tool').map((e) => e.getAttribute('data-tool'))).toEqual(TOOLS.map((t) => t.id));
    const defaults = within(tool('claude-code')).getAllByTestId('default-path');
    expect(defaults).toHaveLength(2);
    expect(defaults[0].textContent).toBe('/home/u/.claude/agents' + 'Default');
    const long = defaults[1].querySelector('[title]')!;
    expect(LONG.length).toBeGreaterThan(55);
    expect(long.textContent).toBe('...' + LONG.slice(-52));
    expect(long.getAttribute('title')).toBe(LONG);
    expect(customPaths('cursor')).toEqual(['/data/cursor-rules']);
    expect(within(tool('gemini-cli')).queryAllByTestId('default-path')).toHaveLength(0);
  });

  it('shows the version, or "dev" without one', async () => {
    await mount(backend());
    expect(screen.getByTestId('settings-version').textContent).toBe('Quill Bay v1.4.2');
    cleanup();
    await mount(
      backend({
        GetVersion: () => {
          throw 'unknown method';
        },
      }),
    );
    expect(screen.getByTestId('settings-version').textContent).toBe('Quill Bay dev');
    cleanup();
    await mount(backend({ GetVersion: () => '' }));
    expect(screen.getByTestId('settings-version').textContent).toBe('Quill Bay dev');
  });

  it('adds a chosen directory with "Saving..." until the save ends; a duplicate saves nothing', async () => {
    const fake = backend();
    let finish!: () => void;
    const onSave = vi.fn((_s: Settings) => new Promise<void>((r) => (finish = r)));
    await mount(fake, onSave);
    fireEvent.click(within(tool('claude-code')).getByTestId('add-path'));
    await flush();
    expect(onSave).toHaveBeenCalledTimes(1);
    const saved = onSave.mock.calls[0][0] as Settings;
    expect(saved.customPaths).toEqual({ cursor: ['/data/cursor-rules'], 'claude-code': ['/data/skills'] });
    expect(saved.lastUpdateCheck).toBe(1700000000);
    expect(saved.dismissedVersion).toBe('v2.0.0');
    expect(screen.getByTestId('settings-saving').textContent).toBe('Saving...');
    expect(customPaths('claude-code')).toEqual(['/data/skills']);
    await act(async () => finish());
    await flush();
    expect(screen.queryByTestId('settings-saving')).toBeNull();
    // The same directory again: no entry added, no save.
    fireEvent.click(within(tool('claude-code')).getByTestId('add-path'));
    await flush();
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(customPaths('claude-code')).toEqual(['/data/skills']);
  });

  it('does nothing when the chooser is cancelled', async () => {
    const { onSave } = await mount(backend({ SelectDirectoryForTool: () => '' }));
    fireEvent.click(within(tool('cursor')).getByTestId('add-path'));
    await flush();
    expect(onSave).not.toHaveBeenCalled();
    expect(screen.queryByTestId('settings-saving')).toBeNull();
  });

  it('removes a custom path; a failed save keeps the change, ends "Saving..." and the next change resends it', async () => {
    const onSave = vi.fn(async (_s: Settings) => {
      throw 'write failed';
    });
    await mount(backend(), onSave);
    const remove = within(tool('cursor')).getByTestId('remove-path');
    expect(remove.getAttribute('title')).toBe('Remove path');
    fireEvent.click(remove);
    await flush();
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(onSave.mock.calls[0][0].customPaths).toEqual({ cursor: [] });
    expect(customPaths('cursor')).toEqual([]);
    expect(screen.queryByTestId('settings-saving')).toBeNull();
    fireEvent.click(screen.getByTestId('theme-light'));
    await flush();
    expect(onSave.mock.calls[1][0]).toMatchObject({ theme: 'light', customPaths: { cursor: [] } });
  });

  it('switches theme and toggles at once without "Saving..."', async () => {
    let finish!: () => void;
    const onSave = vi.fn((_s: Settings) => new Promise<void>((r) => (finish = r)));
    await mount(backend(), onSave);
    expect(screen.getByTestId('theme-dark').getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(screen.getByTestId('theme-light'));
    expect(onSave.mock.calls[0][0]).toMatchObject({ theme: 'light' });
    expect(screen.getByTestId('theme-light').getAttribute('aria-pressed')).toBe('true');
    expect(screen.queryByTestId('settings-saving')).toBeNull();

    const scan = screen.getByTestId('toggle-scan-on-startup') as HTMLInputElement;
    const bg = screen.getByTestId('toggle-run-in-background') as HTMLInputElement;
    expect(scan.checked).toBe(true);
    expect(bg.checked).toBe(false);
    fireEvent.click(scan);
    expect(onSave.mock.calls[1][0]).toMatchObject({ theme: 'light', scanOnStartup: false });
    fireEvent.click(bg);
    expect(onSave.mock.calls[2][0]).toMatchObject({ scanOnStartup: false, runInBackground: true });
    expect((screen.getByTestId('toggle-run-in-background') as HTMLInputElement).checked).toBe(true);
    await act(async () => finish());
  });

  it('takes a fresh working copy when the settings prop changes', async () => {
    const fake = backend();
    const onSave = vi.fn(async () => undefined);
    const { rerender } = await mount(fake, onSave);
    fireEvent.click(screen.getByTestId('theme-light'));
    const stored: Settings = { ...BASE, theme: 'dark', customPaths: { kiro: ['/k'] }, runInBackground: true };
    rerender(
      <StrictMode>
        <SettingsView settings={stored} tools={TOOLS} onSave={onSave} onClose={() => undefined} syncStatus={null} onRefreshSync={() => undefined} />
      </StrictMode>,
    );
    expect(screen.getByTestId('theme-dark').getAttribute('aria-pressed')).toBe('true');
    expect(customPaths('cursor')).toEqual([]);
    expect((screen.getByTestId('toggle-run-in-background') as HTMLInputElement).checked).toBe(true);
  });

  it('has the Sync and Team sections between General and About, without the old announcement', async () => {
    await mount(backend());
    const headings = [...document.querySelectorAll('.qb-set-heading')].map((e) => e.textContent);
    expect(headings).toEqual(['Scan Paths', 'General', 'Sync', 'Team', 'About']);
    expect(screen.getByTestId('settings-sync').textContent).not.toContain('COMING SOON');
    expect(screen.getByTestId('sync-off')).toBeTruthy();
    expect(screen.getByTestId('team-connect-form')).toBeTruthy();
    expect(screen.getByTestId('settings-view').textContent).toContain('AI skill file manager');
  });

  it('closes through its close button', async () => {
    const { onClose } = await mount(backend());
    fireEvent.click(screen.getByTestId('settings-view-close'));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
