// Relays in the Sync section: the relays this device reserves a slot with so
// that devices that cannot reach each other directly still meet, one
// multiaddr per line, and the switch for relays found on the network. The
// setting is stored even while sync is off and used at the next sync start.
import { useSyncRelays } from '../state/useSyncRelays';
import { ToggleSwitch } from './ToggleSwitch';

export function SyncRelays() {
  const { state: s, edit, toggleLearn, save } = useSyncRelays();
  const sandbox = s.loaded?.sandbox === true;
  return (
    <div className="qb-sync-relays" data-testid="sync-relays">
      <div className="qb-sync-sub">Relays</div>
      <div className="qb-set-row-explain qb-sync-help">
        Devices that cannot reach each other directly meet through a relay. Name relays you run, one address per line,
        each ending in /p2p/ and the relay's peer ID (for example /ip4/203.0.113.5/tcp/4001/p2p/12D3KooW...). Used from
        the next start of sync.
      </div>
      {s.loaded?.overridden && (
        <div className="qb-sync-note" data-testid="relays-overridden">
          QUILLBAY_RELAYS is set: the relays it names are used instead of these.
        </div>
      )}
      <textarea
        className="qb-input qb-sync-mono qb-sync-relay-text"
        data-testid="relays-input"
        aria-label="Relay addresses, one per line"
        placeholder="/dns4/relay.example.net/tcp/4001/p2p/12D3KooW..."
        spellCheck={false}
        rows={3}
        value={s.draft}
        disabled={s.loaded === null}
        onChange={(e) => edit(e.target.value)}
      />
      {s.error && (
        <div className="qb-sync-error" data-testid="relays-error" role="alert">
          {s.error}
        </div>
      )}
      <div className="qb-set-row">
        <div className="qb-set-row-text">
          <div className="qb-set-row-title">Use relays found on the network</div>
          <div className="qb-set-row-explain">
            {sandbox
              ? 'Off in sandbox mode: only the relays named here are used.'
              : 'Peers that offer to relay may be used too, at most two relays in all.'}
          </div>
        </div>
        <ToggleSwitch
          label="Use relays found on the network"
          testId="relays-learn"
          checked={s.learn}
          onChange={toggleLearn}
        />
      </div>
      <div className="qb-sync-relay-actions">
        <button
          className="qb-sync-primary"
          data-testid="relays-save"
          disabled={!s.dirty || s.saving}
          onClick={() => void save()}
        >
          {s.saving ? 'Saving...' : 'Save relays'}
        </button>
        {s.saved && !s.dirty && (
          <span className="qb-sync-note" data-testid="relays-saved" role="status">
            Saved. Used from the next start of sync.
          </span>
        )}
      </div>
    </div>
  );
}
