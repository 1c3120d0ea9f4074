import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { PairRequestToast } from '../src/components/PairRequestToast';
import { SyncSection } from '../src/components/SyncSection';
import { lastSyncWords, relativeWords } from '../src/lib/syncSettings';
import { usePairRequests } from '../src/state/usePairRequests';
import type { PeerInfo, SyncManifest, SyncStatus } from '../src/types';
import { FakeBackend } from './support/fakeBackend';

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

const SELF = '12D3KooWSelfSelfSelfSelfSelfSelfSelfSelfSelfSelfSelf';
const P1 = '12D3KooWPeerOnePeerOnePeerOnePeerOnePeerOnePeerOne1';
const P2 = '12D3KooWPeerTwoPeerTwoPeerTwoPeerTwoPeerTwoPeerTwo2';
const P3 = '12D3KooWPeerThreePeerThreePeerThreePeerThreePeer33';
const nowSec = () => Math.floor(Date.now() / 1000);

function peer(id: string, over: Partial<PeerInfo> = {}): PeerInfo {
  return { id, humanId: `quillbay-${id.slice(-3)}`, name: '', pairedAt: 1, lastSeen: 0, connected: false, ...over };
}

// A back end whose sync state the test edits between calls.
function syncBackend(init: { status?: SyncStatus; peers?: PeerInfo[] | null; manifest?: SyncManifest } = {}) {
  const st = {
    status: init.status ?? ({ running: true, peerId: SELF, humanId: 'quillbay-self', connectedPeers: 0 } as SyncStatus),
    peers: init.peers === undefined ? ([] as PeerInfo[] | null) : init.peers,
    manifest: init.manifest ?? { mode: 'selective', syncedPaths: [] },
  };
  const running = () => st.status.running;
  const fake = new FakeBackend({
    GetSyncStatus: () => st.status,
    GetDeviceID: () => (running() ? 'quillbay-self' : ''),
    GetFullPeerID: () => (running() ? SELF : ''),
    GetPeers: () => (running() ? st.peers : null),
    GetSyncManifest: () => st.manifest,
    AddPeerByID: (id: string, name: string) => {
      if (!id.startsWith('12D3KooW')) throw `invalid peer ID: failed to parse peer ID: selected encoding not supported`;
      st.peers = [...(st.peers ?? []).filter((p) => p.id !== id), peer(id, { name })];
    },
    RemovePeerByID: (id: string) => {
      st.peers = (st.peers ?? []).filter((p) => p.id !== id);
    },
    RemoveFromSyncManifest: (paths: string[]) => {
      st.manifest = { ...st.manifest, syncedPaths: (st.manifest.syncedPaths ?? []).filter((p) => !paths.includes(p)) };
    },
  });
  return { fake, st };
}

function Harness({ onManifestChanged }: { onManifestChanged?: () => void }) {
  const pr = usePairRequests();
  return (
    <>
      <SyncSection pairRequests={pr} onManifestChanged={onManifestChanged} />
      <PairRequestToast pairRequests={pr} />
    </>
  );
}

async function mount(fake: FakeBackend, onManifestChanged?: () => void) {
  setBridge(fake);
  const r = render(
    <StrictMode>
      <Harness onManifestChanged={onManifestChanged} />
    </StrictMode>,
  );
  await flush();
  return r;
}

const tid = (id: string) => screen.getByTestId(id);
const q = (id: string) => screen.queryByTestId(id);
const rows = (id: string) => screen.queryAllByTestId(id);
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

describe('relative words', () => {
  it.each([
    [0, 'just now'],
    [59, 'just now'],
    [60, '1 minute ago'],
    [300, '5 minutes ago'],
    [3600, '1 hour ago'],
    [7300, '2 hours ago'],
    [86400, '1 day ago'],
    [3 * 86400 + 5, '3 days ago'],
    [-90, 'just now'],
  ])('%i s ago reads "%s"', (d, words) => {
    expect(relativeWords(1_000_000 - d, 1_000_000)).toBe(words);
  });

  it.each([
    ['0001-01-01T00:00:00Z', 'never'],
    ['', 'never'],
    ['not a time', 'never'],
    ['2025-03-14T09:30:05.1234567Z', '2 hours ago'],
  ])('team last sync %j reads "%s"', (text, words) => {
    expect(lastSyncWords(text, Date.parse('2025-03-14T11:31:00Z') / 1000)).toBe(words);
  });
});

describe('Sync section', () => {
  it.each([
    {
      name: 'not running',
      status: { running: false },
      peers: null,
      line: 'sync-off',
      texts: ['Sync is off'],
      disabled: true,
    },
    {
      name: 'running, no peers',
      status: { running: true, connectedPeers: 0 },
      peers: [],
      line: 'sync-running',
      texts: ['Connected to 0 peers', 'No paired devices yet.', 'No unpaired devices found nearby.', 'No files are synced yet.'],
      disabled: false,
    },
    {
      name: 'one of two paired devices connected',
      status: { running: true, connectedPeers: 1 },
      peers: [
        peer(P1, { name: 'laptop', connected: true }),
        peer(P2, { lastSeen: nowSec() - 300 }),
      ],
      line: 'sync-running',
      texts: ['Connected to 1 peer', 'laptop', 'connected', 'last seen 5 minutes ago'],
      disabled: false,
    },
  ])('$name', async ({ status, peers, line, texts, disabled }) => {
    const { fake } = syncBackend({ status: status as SyncStatus, peers });
    await mount(fake);
    expect(tid(line)).toBeTruthy();
    expect(q(line === 'sync-off' ? 'sync-running' : 'sync-off')).toBeNull();
    const text = tid('sync-section').textContent!;
    for (const t of texts) expect(text).toContain(t);
    expect(text).not.toContain('(s)');
    for (const id of ['pair-peer-id', 'pair-name', 'copy-device-id', 'copy-peer-id']) {
      expect((tid(id) as HTMLInputElement).disabled).toBe(disabled);
    }
    expect(tid('device-id').textContent).toBe(disabled ? '\u2014' : 'quillbay-self');
    expect(tid('full-peer-id').textContent).toBe(disabled ? '\u2014' : SELF);
    if (peers && peers.length === 2) {
      expect(rows('paired-device').map((r) => r.getAttribute('data-state'))).toEqual(['connected', 'offline']);
    }
  });

  it('shows the back end\'s pairing error; a pairing shows "connecting" until the connection is reported', async () => {
    const { fake, st } = syncBackend();
    await mount(fake);
    type('pair-peer-id', 'not-an-id');
    await click(tid('pair-submit'));
    expect(tid('pair-error').textContent).toBe('invalid peer ID: failed to parse peer ID: selected encoding not supported');
    expect(rows('paired-device')).toHaveLength(0);

    type('pair-peer-id', `  ${P1} `);
    type('pair-name', 'desk');
    await click(tid('pair-submit'));
    expect(fake.callsOf('AddPeerByID').at(-1)).toEqual([P1, 'desk']);
    expect(q('pair-error')).toBeNull();
    expect((tid('pair-peer-id') as HTMLInputElement).value).toBe('');
    const row = tid('paired-device');
    expect(row.getAttribute('data-state')).toBe('connecting');
    expect(within(row).getByTestId('paired-state').textContent).toBe('connecting...');

    st.peers = [peer(P1, { name: 'desk', connected: true })];
    st.status = { ...st.status, connectedPeers: 1 };
    act(() => fake.emit('sync-discovery', { peerId: P1, humanId: 'quillbay-x', event: 'connected' }));
    await flush();
    expect(tid('paired-device').getAttribute('data-state')).toBe('connected');
    expect(tid('sync-connected-count').textContent).toBe('Connected to 1 peer');
  });

  it('lists discovered devices that are neither paired nor this one, and pairs one with a name', async () => {
    const { fake } = syncBackend({ peers: [peer(P1)] });
    await mount(fake);
    act(() => {
      for (const id of [SELF, P1, P2]) fake.emit('sync-discovery', { peerId: id, humanId: `h-${id.slice(-3)}`, event: 'discovered' });
      fake.emit('sync-discovery', { peerId: P3, humanId: 'h-P33', event: 'connected' });
    });
    await flush();
    expect(rows('nearby-device').map((r) => r.getAttribute('data-peer'))).toEqual([P2]);
    expect(tid('nearby-device').textContent).toContain(`h-${P2.slice(-3)}`);

    await click(tid('nearby-pair'));
    type('nearby-name', 'tablet');
    await click(tid('nearby-confirm'));
    expect(fake.callsOf('AddPeerByID')).toEqual([[P2, 'tablet']]);
    expect(rows('nearby-device')).toHaveLength(0);
    expect(rows('paired-device').map((r) => r.getAttribute('data-peer'))).toEqual([P1, P2]);
  });

  it('shows a pair request once in the section and as a toast; Pair pairs back, Ignore drops it, errors stay visible', async () => {
    const { fake } = syncBackend();
    let fail = true;
    fake.handlers.AddPeerByID = () => {
      if (fail) throw 'save peers: disk full';
      return undefined;
    };
    await mount(fake);
    act(() => {
      fake.emit('sync-pair-request', { peerId: P1, humanId: 'quillbay-cedar-moss-flint' });
      fake.emit('sync-pair-request', { peerId: P1, humanId: 'quillbay-cedar-moss-flint' });
      fake.emit('sync-pair-request', { peerId: P2, humanId: 'quillbay-oak-reef-lark' });
    });
    await flush();
    expect(rows('pair-request').map((r) => r.getAttribute('data-peer'))).toEqual([P1, P2]);
    expect(rows('pair-request')[0].textContent).toBe('quillbay-cedar-moss-flint wants to sync with this devicePairIgnore');
    expect(tid('pair-toast').textContent).toContain('quillbay-cedar-moss-flint wants to sync with this device');

    await click(tid('pair-toast-accept'));
    expect(fake.callsOf('AddPeerByID')).toEqual([[P1, '']]);
    expect(tid('pair-toast').textContent).toContain('save peers: disk full');
    expect(rows('pair-request')).toHaveLength(2);

    fail = false;
    const peersLoads = fake.callsOf('GetPeers').length;
    await click(within(rows('pair-request')[0]).getByTestId('pair-request-accept'));
    expect(rows('pair-request').map((r) => r.getAttribute('data-peer'))).toEqual([P2]);
    expect(fake.callsOf('GetPeers').length).toBeGreaterThan(peersLoads);

    await click(tid('pair-toast-ignore'));
    expect(rows('pair-request')).toHaveLength(0);
    expect(q('pair-toast')).toBeNull();
    expect(fake.callsOf('AddPeerByID')).toHaveLength(2);
  });

  it('removes a paired device only after confirmation', async () => {
    const { fake } = syncBackend({ peers: [peer(P1, { name: 'desk' })] });
    await mount(fake);
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    await click(tid('peer-remove'));
    expect(confirm.mock.calls[0][0]).toContain('desk');
    expect(fake.callsOf('RemovePeerByID')).toEqual([]);
    await click(tid('peer-remove'));
    expect(fake.callsOf('RemovePeerByID')).toEqual([[P1]]);
    expect(rows('paired-device')).toHaveLength(0);
  });

  it('lists synced files shortened, removes one, and syncs all of them with a spinner and the error', async () => {
    const long = '~/' + 'nested/'.repeat(9) + 'deep.md';
    const paths = ['~/.claude/agents/a.md', long];
    const { fake } = syncBackend({ manifest: { mode: 'selective', syncedPaths: paths } });
    const changed = vi.fn();
    await mount(fake, changed);
    const shown = rows('synced-file').map((r) => r.querySelector('[title]')!);
    expect(shown.map((e) => e.textContent)).toEqual(['~/.claude/agents/a.md', '...' + long.slice(-52)]);
    expect(shown[1].getAttribute('title')).toBe(long);

    fake.hold('SyncFiles');
    await click(tid('sync-now'));
    expect(fake.callsOf('SyncFiles')).toEqual([[paths]]);
    expect(tid('sync-now').textContent).toBe('Syncing...');
    expect((tid('sync-now') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => fake.pending('SyncFiles')[0].reject('sync errors: ~/x: no such file'));
    await flush();
    expect(tid('sync-now').textContent).toBe('Sync now');
    expect(tid('sync-now-error').textContent).toBe('sync errors: ~/x: no such file');

    await click(within(rows('synced-file')[0]).getByTestId('synced-remove'));
    expect(fake.callsOf('RemoveFromSyncManifest')).toEqual([[['~/.claude/agents/a.md']]]);
    expect(rows('synced-file').map((r) => r.getAttribute('data-path'))).toEqual([long]);
    expect(changed).toHaveBeenCalledTimes(1);
  });
});
