import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { TeamSection } from '../src/components/TeamSection';
import type { TeamState } from '../src/types';
import { FakeBackend } from './support/fakeBackend';

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

const TOKEN = 'qb-team-secret-0123456789';
const URL_ = 'http://127.0.0.1:9999/';
const ZERO = '0001-01-01T00:00:00Z';
const DISCONNECTED: TeamState = {
  server_url: '',
  org_name: '',
  org_id: '',
  connected: false,
  last_sync: ZERO,
  managed_files: {},
};

const file = (path: string, version = 1) => ({ path, sha256: 'abc', version, tool: 'claude-code' });

// A team server behind the bound methods: the right token connects, any
// other fails as the back end words it; a pass fills the managed files.
function teamBackend(initial: TeamState = DISCONNECTED) {
  let stored: TeamState = { ...initial };
  const fake = new FakeBackend({
    GetTeamState: () => ({ ...stored, token: '' }),
    ConnectTeam: (url: string, token: string) => {
      if (token !== TOKEN) throw 'connect failed: authentication failed: invalid or expired token';
      stored = { ...stored, server_url: url, token, org_name: "Ann's Org", org_id: 'org-1', connected: true };
      return stored;
    },
    TeamSyncNow: () => {
      if (!stored.connected) throw 'team sync not running';
      stored = {
        ...stored,
        last_sync: new Date(Date.now() - 1000).toISOString(),
        managed_files: { '.claude/agents/team.md': file('.claude/agents/team.md', 3) },
      };
    },
    DisconnectTeam: () => {
      stored = { ...DISCONNECTED, managed_files: stored.managed_files };
    },
  });
  return { fake, set: (s: Partial<TeamState>) => (stored = { ...stored, ...s }) };
}

async function mount(fake: FakeBackend, onSynced = vi.fn()) {
  setBridge(fake);
  render(
    <StrictMode>
      <TeamSection onSynced={onSynced} />
    </StrictMode>,
  );
  await flush();
  return onSynced;
}

const tid = (id: string) => screen.getByTestId(id);
const q = (id: string) => screen.queryByTestId(id);
const state = () => tid('team-section').getAttribute('data-state');
function type(id: string, value: string) {
  fireEvent.change(tid(id), { target: { value } });
}
async function click(el: HTMLElement) {
  fireEvent.click(el);
  await flush();
}

afterEach(() => {
  cleanup();
  setBridge(null);
});

describe('Team section', () => {
  it('connects: a wrong token shows the error; the right one shows the team, syncs with a spinner and never shows the token', async () => {
    const { fake } = teamBackend();
    const onSynced = await mount(fake);
    expect(state()).toBe('disconnected');
    expect(tid('team-token').getAttribute('type')).toBe('password');

    type('team-server', URL_);
    type('team-token', 'wrong');
    await click(tid('team-connect'));
    expect(tid('team-connect-error').textContent).toBe('connect failed: authentication failed: invalid or expired token');
    expect(state()).toBe('disconnected');

    fake.hold('TeamSyncNow');
    type('team-token', TOKEN);
    await click(tid('team-connect'));
    expect(fake.callsOf('ConnectTeam').at(-1)).toEqual([URL_, TOKEN]);
    expect(state()).toBe('connected');
    expect(tid('team-server-url').textContent).toBe(URL_);
    expect(tid('team-org').textContent).toBe("Ann's Org");
    expect(tid('team-last-sync').textContent).toBe('never');
    expect(tid('team-file-count').textContent).toBe('0 managed files');
    expect(tid('team-spinner')).toBeTruthy();
    expect(tid('team-sync-now').textContent).toBe('Syncing...');
    expect(document.body.innerHTML).not.toContain(TOKEN);

    fake.release('TeamSyncNow');
    await act(async () => fake.pending('TeamSyncNow')[0].resolve(fake.handlers.TeamSyncNow()));
    await flush();
    expect(q('team-spinner')).toBeNull();
    expect(tid('team-last-sync').textContent).toBe('just now');
    expect(tid('team-file-count').textContent).toBe('1 managed file');
    expect(onSynced).toHaveBeenCalledTimes(1);
    expect(document.body.innerHTML).not.toContain(TOKEN);
  });

  it('shows the managed files collapsed, then with their lock, and the error of a failed Sync now', async () => {
    const { fake } = teamBackend({
      ...DISCONNECTED,
      server_url: URL_,
      org_name: 'ann@example.test',
      connected: true,
      last_sync: new Date(Date.now() - 2 * 3600 * 1000 - 5000).toISOString(),
      managed_files: { '.cursor/rules/b.mdc': file('.cursor/rules/b.mdc', 2), '.claude/agents/a.md': file('.claude/agents/a.md') },
    });
    await mount(fake);
    expect(tid('team-last-sync').textContent).toBe('2 hours ago');
    expect(tid('team-file-count').textContent).toBe('2 managed files');
    expect(screen.queryAllByTestId('team-file')).toHaveLength(0);
    await click(tid('team-files-toggle'));
    const rows = screen.getAllByTestId('team-file');
    expect(rows.map((r) => r.getAttribute('data-path'))).toEqual(['.claude/agents/a.md', '.cursor/rules/b.mdc']);
    expect(rows[0].textContent).toBe('~/.claude/agents/a.mdv1');
    expect(rows[0].querySelector('[title="Managed by team"] svg')?.getAttribute('data-glyph')).toBe('lock');

    fake.handlers.TeamSyncNow = () => {
      throw 'request failed: connection refused';
    };
    await click(tid('team-sync-now'));
    expect(tid('team-sync-error').textContent).toBe('request failed: connection refused');
    expect(tid('team-sync-now').textContent).toBe('Sync now');
  });

  it('disconnects only after confirmation and follows the team events', async () => {
    const { fake, set } = teamBackend({ ...DISCONNECTED, server_url: URL_, org_name: 'Org', connected: true });
    await mount(fake);
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    await click(tid('team-disconnect'));
    expect(fake.callsOf('DisconnectTeam')).toHaveLength(0);
    expect(state()).toBe('connected');
    await click(tid('team-disconnect'));
    expect(confirm).toHaveBeenCalledTimes(2);
    expect(fake.callsOf('DisconnectTeam')).toHaveLength(1);
    expect(state()).toBe('disconnected');
    expect((tid('team-server') as HTMLInputElement).value).toBe('');

    // Connected elsewhere (another window of the program): the event brings it in.
    set({ server_url: 'http://other', org_name: 'Other Org', connected: true });
    act(() => fake.emit('team-connected', { org: 'Other Org' }));
    await flush();
    expect(tid('team-org').textContent).toBe('Other Org');
    set({ ...DISCONNECTED });
    act(() => fake.emit('team-disconnected', null));
    await flush();
    expect(state()).toBe('disconnected');
  });
});
