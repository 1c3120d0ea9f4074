import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { MarketplaceView } from '../src/components/MarketplaceView';
import type { MarketplaceSkill, MarketplaceSource } from '../src/types';
import { FakeBackend, TOOLS } from './support/fakeBackend';

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

const SOURCES: MarketplaceSource[] = [
  { id: 'cur', name: 'Cursor Rules', repo: 'o/cur', branch: 'main', basePath: 'rules', tool: 'cursor' },
  { id: 'cc', name: 'Claude Prompts', repo: 'o/cc', branch: 'main', basePath: '', tool: 'claude-code' },
];

function mp(source: string, name: string, path: string, size = 100): MarketplaceSkill {
  return { name, path, downloadUrl: `http://raw/${source}/${path}`, size, source, tool: source === 'cc' ? 'claude-code' : 'cursor' };
}

const LISTS: Record<string, MarketplaceSkill[]> = {
  cur: [mp('cur', 'Next.js App', 'rules/nextjs/.cursorrules', 2048), mp('cur', 'python', 'rules/python.mdc', 0)],
  cc: [mp('cc', 'pdf', 'skills/pdf/SKILL.md')],
};

function backend(over: Record<string, (...a: any[]) => unknown> = {}) {
  return new FakeBackend({
    GetMarketplaceSources: () => SOURCES,
    BrowseMarketplace: (id: string) => LISTS[id] ?? [],
    PreviewMarketplaceSkill: (url: string) => `text of ${url}`,
    InstallMarketplaceSkill: () => '/home/u/.cursor/rules/x',
    ...over,
  });
}

async function mount(fake: FakeBackend, onInstalled = vi.fn(), onClose = vi.fn()) {
  setBridge(fake);
  const r = render(
    <StrictMode>
      <MarketplaceView tools={TOOLS} onClose={onClose} onInstalled={onInstalled} />
    </StrictMode>,
  );
  await flush();
  return { ...r, onInstalled, onClose };
}

function rows() {
  return screen.queryAllByTestId('marketplace-row').map((r) => r.getAttribute('data-path'));
}

function row(path: string): HTMLElement {
  const el = document.querySelector(`[data-testid="marketplace-row"][data-path="${path}"]`);
  if (!el) throw new Error(`no row ${path}`);
  return el as HTMLElement;
}

afterEach(() => {
  cleanup();
  setBridge(null);
});

describe('MarketplaceView', () => {
  it('selects the first source, lists its files and shows the tool badge', async () => {
    const fake = backend();
    await mount(fake);
    expect(fake.callsOf('BrowseMarketplace')).toEqual([['cur']]);
    expect((screen.getByTestId('marketplace-source') as HTMLSelectElement).value).toBe('cur');
    expect(rows()).toEqual(['rules/nextjs/.cursorrules', 'rules/python.mdc']);
    expect(screen.getByTestId('marketplace-count').textContent).toBe('2 skills available');
    expect(screen.getByTestId('marketplace-tool-badge').textContent).toContain('Cursor');
    expect(row('rules/nextjs/.cursorrules').textContent).toContain('.cursorrules');
    expect(row('rules/nextjs/.cursorrules').textContent).toContain('2.0 KB');
    // A size of 0 is not shown.
    expect(row('rules/python.mdc').textContent).not.toContain(' B');
  });

  it('shows "No skills found in this source" when listing the sources fails', async () => {
    const fake = backend({
      GetMarketplaceSources: () => {
        throw 'boom';
      },
    });
    await mount(fake);
    expect(screen.getByTestId('marketplace-empty').textContent).toBe('No skills found in this source');
    expect(fake.callsOf('BrowseMarketplace')).toEqual([]);
  });

  it('filters by name or path and says when nothing matches', async () => {
    await mount(backend());
    fireEvent.change(screen.getByTestId('marketplace-search'), { target: { value: 'PYTHON' } });
    expect(rows()).toEqual(['rules/python.mdc']);
    expect(screen.getByTestId('marketplace-count').textContent).toBe('1 skill available');
    fireEvent.change(screen.getByTestId('marketplace-search'), { target: { value: 'zzz' } });
    expect(screen.getByTestId('marketplace-empty').textContent).toBe('No matching skills');
  });

  it('drops a listing that arrives after another source was selected', async () => {
    const fake = backend();
    fake.hold('BrowseMarketplace');
    await mount(fake);
    expect(screen.getByTestId('marketplace-loading').textContent).toBe('Loading skills...');
    fireEvent.change(screen.getByTestId('marketplace-source'), { target: { value: 'cc' } });
    await flush();
    const [first, second] = fake.pending('BrowseMarketplace');
    second.resolve(LISTS.cc);
    await flush();
    first.resolve(LISTS.cur);
    await flush();
    expect(rows()).toEqual(['skills/pdf/SKILL.md']);
    expect(screen.getByTestId('marketplace-tool-badge').textContent).toContain('Claude Code');
  });

  it('shows a load error with Retry, which loads again', async () => {
    let fail = true;
    const fake = backend({
      BrowseMarketplace: (id: string) => {
        if (fail) throw 'GitHub API returned 404: Not Found';
        return LISTS[id];
      },
    });
    await mount(fake);
    expect(screen.getByTestId('marketplace-load-error').textContent).toContain('GitHub API returned 404: Not Found');
    fail = false;
    fireEvent.click(screen.getByTestId('marketplace-retry'));
    await flush();
    expect(rows()).toHaveLength(2);
    expect(screen.queryByTestId('marketplace-load-error')).toBeNull();
  });

  it('uses the fallback texts for errors without text', async () => {
    const fake = backend({
      BrowseMarketplace: () => {
        throw '';
      },
    });
    await mount(fake);
    expect(screen.getByTestId('marketplace-load-error').textContent).toContain('Failed to fetch skills');
    fireEvent.click(screen.getByTestId('marketplace-retry'));
    await flush();
    expect(screen.getByTestId('marketplace-load-error').textContent).toContain('Failed to fetch');
    expect(screen.getByTestId('marketplace-load-error').textContent).not.toContain('skills');
  });

  it('previews a clicked row and shows only the answer for the row still previewed', async () => {
    const fake = backend();
    fake.hold('PreviewMarketplaceSkill');
    await mount(fake);
    fireEvent.click(row('rules/nextjs/.cursorrules'));
    expect(screen.getByTestId('marketplace-preview').textContent).toContain('Loading preview...');
    expect(row('rules/nextjs/.cursorrules').getAttribute('data-previewed')).toBe('true');
    fireEvent.click(row('rules/python.mdc'));
    const [a, b] = fake.pending('PreviewMarketplaceSkill');
    b.resolve('python text');
    await flush();
    a.resolve('late next.js text');
    await flush();
    expect(screen.getByTestId('marketplace-preview-text').textContent).toBe('python text');
    expect(screen.getByTestId('marketplace-preview').textContent).toContain('python');
    expect(row('rules/nextjs/.cursorrules').getAttribute('data-previewed')).toBe('false');
  });

  it('shows the failure text in the preview and closes the preview on a source switch', async () => {
    const fake = backend({
      PreviewMarketplaceSkill: () => {
        throw 'download returned 500';
      },
    });
    await mount(fake);
    fireEvent.click(row('rules/python.mdc'));
    await flush();
    expect(screen.getByTestId('marketplace-preview-text').textContent).toBe('-- Failed to load preview --');
    fireEvent.change(screen.getByTestId('marketplace-source'), { target: { value: 'cc' } });
    await flush();
    expect(screen.queryByTestId('marketplace-preview')).toBeNull();
    expect(fake.callsOf('BrowseMarketplace')).toEqual([['cur'], ['cc']]);
  });

  it('installs with the derived file name, marks the row and reloads the list', async () => {
    const fake = backend();
    fake.hold('InstallMarketplaceSkill');
    const { onInstalled } = await mount(fake);
    const button = () => row('rules/nextjs/.cursorrules').querySelector('[data-testid="marketplace-install"]') as HTMLButtonElement;
    fireEvent.click(button());
    expect(button().textContent).toBe('Installing...');
    expect(button().disabled).toBe(true);
    // Install does not preview.
    expect(screen.queryByTestId('marketplace-preview')).toBeNull();
    expect(fake.callsOf('InstallMarketplaceSkill')).toEqual([
      ['http://raw/cur/rules/nextjs/.cursorrules', 'cursor', 'next.js-app.cursorrules'],
    ]);
    fake.pending('InstallMarketplaceSkill')[0].resolve('/home/u/.cursor/rules/next.js-app.cursorrules');
    await flush();
    expect(onInstalled).toHaveBeenCalledTimes(1);
    const mark = row('rules/nextjs/.cursorrules').querySelector('[data-testid="marketplace-installed"]')!;
    expect(mark.textContent).toBe(' Installed');
    expect(mark.querySelector('svg')?.getAttribute('data-glyph')).toBe('check');
    expect(mark.getAttribute('title')).toBe('Installed');
  });

  it('keeps "Installing..." on the most recent install and adds each success', async () => {
    const fake = backend();
    fake.hold('InstallMarketplaceSkill');
    await mount(fake);
    const btn = (p: string) => row(p).querySelector('[data-testid="marketplace-install"]') as HTMLButtonElement | null;
    fireEvent.click(btn('rules/nextjs/.cursorrules')!);
    fireEvent.click(btn('rules/python.mdc')!);
    expect(btn('rules/nextjs/.cursorrules')!.textContent).toBe('Install');
    expect(btn('rules/python.mdc')!.textContent).toBe('Installing...');
    const [first, second] = fake.pending('InstallMarketplaceSkill');
    first.resolve('/x');
    await flush();
    expect(btn('rules/nextjs/.cursorrules')).toBeNull();
    expect(btn('rules/python.mdc')!.textContent).toBe('Installing...');
    second.resolve('/y');
    await flush();
    expect(screen.getAllByTestId('marketplace-installed')).toHaveLength(2);
  });

  it('shows an install failure in the strip until dismissed; the list stays usable', async () => {
    let fail: unknown = 'file already exists: /home/u/.cursor/rules/python.mdc';
    const fake = backend({
      InstallMarketplaceSkill: () => {
        if (fail !== null) throw fail;
        return '/ok';
      },
    });
    const { onInstalled } = await mount(fake);
    const btn = () => row('rules/python.mdc').querySelector('[data-testid="marketplace-install"]') as HTMLButtonElement;
    fireEvent.click(btn());
    await flush();
    expect(screen.getByTestId('marketplace-install-error').textContent).toContain('file already exists: /home/u/.cursor/rules/python.mdc');
    expect(btn().textContent).toBe('Install');
    expect(onInstalled).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId('marketplace-install-error-dismiss'));
    expect(screen.queryByTestId('marketplace-install-error')).toBeNull();
    fail = '';
    fireEvent.click(btn());
    await flush();
    expect(screen.getByTestId('marketplace-install-error').textContent).toContain('Install failed');
    fail = null;
    fireEvent.click(btn());
    await flush();
    // A new install clears the strip.
    expect(screen.queryByTestId('marketplace-install-error')).toBeNull();
    expect(onInstalled).toHaveBeenCalledTimes(1);
  });

  it('forgets installed files when closed and reopened', async () => {
    const fake = backend();
    const first = await mount(fake);
    fireEvent.click(row('rules/python.mdc').querySelector('[data-testid="marketplace-install"]')!);
    await flush();
    expect(screen.getAllByTestId('marketplace-installed')).toHaveLength(1);
    fireEvent.click(screen.getByTestId('marketplace-view-close'));
    expect(first.onClose).toHaveBeenCalledTimes(1);
    first.unmount();
    await mount(fake);
    expect(screen.queryAllByTestId('marketplace-installed')).toHaveLength(0);
    expect(screen.getAllByTestId('marketplace-install')).toHaveLength(2);
  });
});
