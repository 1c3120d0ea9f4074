// The Sync section of the settings: this device's IDs, pairing by ID,
// nearby devices, devices asking to pair back, the paired devices, the
// synced files and the relays. Without a running sync node one line says so and every
// control is disabled.
import { useEffect, useState } from 'react';
import { counted } from '../lib/format';
import { shortenPath } from '../lib/settingsModel';
import { peerState, peerStateWords } from '../lib/syncSettings';
import type { PairRequestsApi } from '../state/usePairRequests';
import { useSyncSettings } from '../state/useSyncSettings';
import { CopyButton } from './CopyButton';
import type { PeerInfo } from '../types';
import '../styles/sync-settings.css';
import { Glyph } from './Glyph';
import { SyncRelays } from './SyncRelays';

interface Props {
  pairRequests: PairRequestsApi;
  onManifestChanged?: () => void;
}

// Re-renders every `ms` so that relative times and "connecting" move on.
function useNow(ms: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [ms]);
  return now;
}

function PairForm({ disabled, onPair }: { disabled: boolean; onPair: (id: string, name: string) => Promise<string> }) {
  const [id, setId] = useState('');
  const [name, setName] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  async function submit(): Promise<void> {
    setBusy(true);
    const err = await onPair(id, name);
    setBusy(false);
    setError(err);
    if (!err) {
      setId('');
      setName('');
    }
  }
  return (
    <form
      className="qb-sync-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <input
        className="qb-input qb-sync-mono qb-sync-grow"
        data-testid="pair-peer-id"
        placeholder="Peer ID of the other device (12D3KooW...)"
        aria-label="Peer ID of the other device"
        spellCheck={false}
        value={id}
        disabled={disabled}
        onChange={(e) => setId(e.target.value)}
      />
      <input
        className="qb-input qb-sync-name"
        data-testid="pair-name"
        placeholder="Name (optional)"
        aria-label="Name of the other device"
        value={name}
        disabled={disabled}
        onChange={(e) => setName(e.target.value)}
      />
      <button className="qb-sync-primary" data-testid="pair-submit" type="submit" disabled={disabled || busy || id.trim() === ''}>
        Pair
      </button>
      {error && (
        <div className="qb-sync-error" data-testid="pair-error" role="alert">
          {error}
        </div>
      )}
    </form>
  );
}

function NearbyRow({
  humanId,
  peerId,
  disabled,
  onPair,
}: {
  humanId: string;
  peerId: string;
  disabled: boolean;
  onPair: (id: string, name: string) => Promise<string>;
}) {
  const [asking, setAsking] = useState(false);
  const [name, setName] = useState('');
  const [error, setError] = useState('');
  return (
    <div className="qb-sync-row" data-testid="nearby-device" data-peer={peerId}>
      <span className="qb-dot8" style={{ background: 'var(--text-3)' }} />
      <div className="qb-sync-row-main">
        <div className="qb-sync-mono qb-sync-strong">{humanId || peerId}</div>
        <div className="qb-sync-mono qb-sync-faint" title={peerId}>
          {peerId}
        </div>
        {error && (
          <div className="qb-sync-error" data-testid="nearby-error">
            {error}
          </div>
        )}
      </div>
      {asking ? (
        <form
          className="qb-sync-inline"
          onSubmit={(e) => {
            e.preventDefault();
            void onPair(peerId, name).then((err) => {
              setError(err);
              if (!err) setAsking(false);
            });
          }}
        >
          <input
            className="qb-input qb-sync-name"
            data-testid="nearby-name"
            placeholder="Name (optional)"
            aria-label="Name of the nearby device"
            autoFocus
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          <button className="qb-sync-primary" data-testid="nearby-confirm" type="submit" disabled={disabled}>
            Pair
          </button>
          <button className="qb-bordered-btn" type="button" onClick={() => setAsking(false)}>
            Cancel
          </button>
        </form>
      ) : (
        <button className="qb-bordered-btn" data-testid="nearby-pair" disabled={disabled} onClick={() => setAsking(true)}>
          Pair
        </button>
      )}
    </div>
  );
}

export function SyncSection({ pairRequests, onManifestChanged }: Props) {
  const { state: s, actions } = useSyncSettings(pairRequests.pairedSeq, onManifestChanged);
  const nowMs = useNow(5000);
  const nowSec = Math.floor(nowMs / 1000);
  const running = s.status?.running === true;
  const off = !running;
  const connected = Number(s.status?.connectedPeers ?? 0);
  const synced = s.manifest?.syncedPaths ?? [];
  const allMode = s.manifest?.mode === 'all';

  function remove(p: PeerInfo): void {
    const label = p.name || p.humanId || p.id;
    if (!window.confirm(`Remove ${label}? This device will stop syncing with it.`)) return;
    void actions.removePeer(p.id);
  }

  return (
    <div className="qb-sync" data-testid="sync-section">
      <div className="qb-sync-sub">This device</div>
      {s.status === null ? (
        <div className="qb-sync-note">Loading...</div>
      ) : off ? (
        <div className="qb-sync-off" data-testid="sync-off" role="status">
          Sync is off: the sync service did not start on this device (for example its identity key could not be
          read), so it cannot pair or sync.
        </div>
      ) : (
        <div className="qb-sync-status" data-testid="sync-running">
          <span className="qb-dot8" style={{ background: connected > 0 ? 'var(--green)' : 'var(--text-3)' }} />
          <span>Sync is running</span>
          <span className="qb-sync-sep">{'\u00B7'}</span>
          <span data-testid="sync-connected-count">Connected to {counted(connected, 'peer')}</span>
        </div>
      )}
      <div className="qb-sync-idrow">
        <span className="qb-sync-label">Device ID</span>
        <span className="qb-sync-mono qb-sync-id" data-testid="device-id">
          {s.deviceId || '\u2014'}
        </span>
        <CopyButton text={s.deviceId} testId="copy-device-id" disabled={off} />
      </div>
      <div className="qb-sync-idrow">
        <span className="qb-sync-label">Peer ID</span>
        <span className="qb-sync-mono qb-sync-id qb-sync-peerid" data-testid="full-peer-id" title={s.peerId}>
          {s.peerId || '\u2014'}
        </span>
        <CopyButton text={s.peerId} testId="copy-peer-id" disabled={off} />
      </div>

      {pairRequests.requests.map((r) => (
        <div className="qb-sync-request" key={r.peerId} data-testid="pair-request" data-peer={r.peerId}>
          <div className="qb-sync-row-main">
            <div>
              <span className="qb-sync-mono qb-sync-strong">{r.humanId}</span> wants to sync with this device
            </div>
            {r.error && <div className="qb-sync-error">{r.error}</div>}
          </div>
          <button
            className="qb-sync-primary"
            data-testid="pair-request-accept"
            disabled={off || r.busy}
            onClick={() => void pairRequests.accept(r.peerId)}
          >
            Pair
          </button>
          <button className="qb-bordered-btn" data-testid="pair-request-ignore" onClick={() => pairRequests.ignore(r.peerId)}>
            Ignore
          </button>
        </div>
      ))}

      <div className="qb-sync-sub">Pair a device</div>
      <div className="qb-set-row-explain qb-sync-help">
        Paste the other device's peer ID (Settings, Sync, Peer ID on that device). Pairing is mutual: the other device
        is asked to pair back.
      </div>
      <PairForm disabled={off} onPair={actions.pair} />

      <div className="qb-sync-sub">Nearby devices</div>
      {s.nearby.length === 0 ? (
        <div className="qb-sync-note" data-testid="nearby-empty">
          No unpaired devices found nearby.
        </div>
      ) : (
        s.nearby.map((n) => (
          <NearbyRow key={n.peerId} humanId={n.humanId} peerId={n.peerId} disabled={off} onPair={actions.pair} />
        ))
      )}

      <div className="qb-sync-sub">Paired devices</div>
      {s.peers.length === 0 ? (
        <div className="qb-sync-note" data-testid="peers-empty">
          No paired devices yet.
        </div>
      ) : (
        s.peers.map((p) => {
          const st = peerState(p, s.pairedAt, nowMs);
          return (
            <div className="qb-sync-row" key={p.id} data-testid="paired-device" data-peer={p.id} data-state={st}>
              <span
                className="qb-dot8"
                title={st}
                style={{
                  background: st === 'connected' ? 'var(--green)' : st === 'connecting' ? 'var(--yellow)' : 'var(--text-3)',
                }}
              />
              <div className="qb-sync-row-main">
                <div className="qb-sync-strong">{p.name || p.humanId}</div>
                <div className="qb-sync-mono qb-sync-faint" title={p.id}>
                  {p.name ? p.humanId : p.id}
                </div>
              </div>
              <span className="qb-sync-state" data-testid="paired-state">
                {peerStateWords(p, st, nowSec)}
              </span>
              <button className="qb-bordered-btn" data-testid="peer-remove" disabled={off} onClick={() => remove(p)}>
                Remove
              </button>
            </div>
          );
        })
      )}

      <div className="qb-sync-sub qb-sync-subrow">
        <span>Synced files</span>
        <span className="qb-view-spacer" />
        {s.syncing && <span className="qb-sync-spinner" aria-hidden="true" />}
        <button
          className="qb-bordered-btn"
          data-testid="sync-now"
          disabled={off || s.syncing || synced.length === 0}
          onClick={() => void actions.syncNow()}
        >
          {s.syncing ? 'Syncing...' : 'Sync now'}
        </button>
      </div>
      {s.syncError && (
        <div className="qb-sync-error" data-testid="sync-now-error" role="alert">
          {s.syncError}
        </div>
      )}
      {s.listError && (
        <div className="qb-sync-error" data-testid="sync-list-error" role="alert">
          {s.listError}
        </div>
      )}
      {allMode && <div className="qb-sync-note">Every syncable file is synced on this device.</div>}
      {synced.length === 0 && !allMode ? (
        <div className="qb-sync-note" data-testid="synced-empty">
          No files are synced yet. Right-click a file in the sidebar and choose "Sync this file".
        </div>
      ) : (
        synced.map((p) => (
          <div className="qb-set-path" key={p} data-testid="synced-file" data-path={p}>
            <span className="qb-set-path-text" title={p} style={{ color: 'var(--text-2)' }}>
              {shortenPath(p)}
            </span>
            <button
              className="qb-set-remove"
              title="Stop syncing"
              aria-label="Stop syncing"
              data-testid="synced-remove"
              disabled={off}
              onClick={() => void actions.removeSynced(p)}
            >
              <Glyph name="close" size={10} />
            </button>
          </div>
        ))
      )}

      <SyncRelays />
    </div>
  );
}
