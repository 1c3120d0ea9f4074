// The Team section of the settings: a form to connect to a team server
// while not connected; once connected the server, organisation, last sync,
// the managed files, "Sync now" and "Disconnect". The token is typed once
// and never shown again.
import { useEffect, useState } from 'react';
import { counted } from '../lib/format';
import { shortenPath } from '../lib/settingsModel';
import { lastSyncWords } from '../lib/syncSettings';
import { useTeamSettings } from '../state/useTeamSettings';
import '../styles/sync-settings.css';
import { Glyph } from './Glyph';

interface Props {
  // Runs when a pass has written files, so the page can list them.
  onSynced?: () => void;
}

function ConnectForm({
  busy,
  error,
  onConnect,
}: {
  busy: boolean;
  error: string;
  onConnect: (url: string, token: string) => Promise<boolean>;
}) {
  const [url, setUrl] = useState('');
  const [token, setToken] = useState('');
  return (
    <form
      className="qb-sync-form"
      data-testid="team-connect-form"
      onSubmit={(e) => {
        e.preventDefault();
        void onConnect(url, token).then((ok) => {
          if (ok) setToken('');
        });
      }}
    >
      <input
        className="qb-input qb-sync-grow"
        data-testid="team-server"
        placeholder="Server address (https://team.example.com)"
        aria-label="Team server address"
        spellCheck={false}
        value={url}
        disabled={busy}
        onChange={(e) => setUrl(e.target.value)}
      />
      <input
        className="qb-input qb-sync-grow"
        data-testid="team-token"
        type="password"
        placeholder="Access token"
        aria-label="Team access token"
        autoComplete="off"
        value={token}
        disabled={busy}
        onChange={(e) => setToken(e.target.value)}
      />
      <button
        className="qb-sync-primary"
        data-testid="team-connect"
        type="submit"
        disabled={busy || url.trim() === '' || token === ''}
      >
        {busy ? 'Connecting...' : 'Connect'}
      </button>
      {error && (
        <div className="qb-sync-error" data-testid="team-connect-error" role="alert">
          {error}
        </div>
      )}
    </form>
  );
}

export function TeamSection({ onSynced }: Props) {
  const { state: s, actions } = useTeamSettings(onSynced);
  const [open, setOpen] = useState(false);
  const [now, setNow] = useState(() => Math.floor(Date.now() / 1000));
  useEffect(() => {
    const t = setInterval(() => setNow(Math.floor(Date.now() / 1000)), 5000);
    return () => clearInterval(t);
  }, []);

  const team = s.team;
  if (!team?.connected) {
    return (
      <div className="qb-sync" data-testid="team-section" data-state="disconnected">
        <ConnectForm busy={s.connecting} error={s.connectError} onConnect={actions.connect} />
      </div>
    );
  }

  const files = Object.keys(team.managed_files ?? {}).sort();
  return (
    <div className="qb-sync" data-testid="team-section" data-state="connected">
      <div className="qb-sync-idrow">
        <span className="qb-sync-label">Server</span>
        <span className="qb-sync-mono qb-sync-id" data-testid="team-server-url" title={team.server_url}>
          {team.server_url}
        </span>
      </div>
      <div className="qb-sync-idrow">
        <span className="qb-sync-label">Organisation</span>
        <span className="qb-sync-id" data-testid="team-org">
          {team.org_name || '\u2014'}
        </span>
      </div>
      <div className="qb-sync-idrow">
        <span className="qb-sync-label">Last sync</span>
        <span className="qb-sync-id" data-testid="team-last-sync">
          {lastSyncWords(team.last_sync, now)}
        </span>
      </div>
      <div className="qb-sync-actions">
        <button
          className="qb-sync-toggle"
          data-testid="team-files-toggle"
          aria-expanded={open}
          disabled={files.length === 0}
          onClick={() => setOpen((o) => !o)}
        >
          <span className={open ? 'qb-sync-chevron qb-sync-chevron-open' : 'qb-sync-chevron'}><Glyph name="chevron-down" size={10} /></span>
          <span data-testid="team-file-count">{counted(files.length, 'managed file')}</span>
        </button>
        <span className="qb-view-spacer" />
        {s.syncing && <span className="qb-sync-spinner" data-testid="team-spinner" aria-hidden="true" />}
        <button
          className="qb-bordered-btn"
          data-testid="team-sync-now"
          disabled={s.syncing}
          onClick={() => void actions.syncNow()}
        >
          {s.syncing ? 'Syncing...' : 'Sync now'}
        </button>
        <button
          className="qb-bordered-btn qb-sync-danger"
          data-testid="team-disconnect"
          onClick={() => {
            if (!window.confirm('Disconnect from the team server? Files already received stay on this device.')) return;
            void actions.disconnect();
          }}
        >
          Disconnect
        </button>
      </div>
      {s.syncError && (
        <div className="qb-sync-error" data-testid="team-sync-error" role="alert">
          {s.syncError}
        </div>
      )}
      {s.disconnectError && (
        <div className="qb-sync-error" role="alert">
          {s.disconnectError}
        </div>
      )}
      {open &&
        files.map((f) => (
          <div className="qb-set-path" key={f} data-testid="team-file" data-path={f}>
            <span title="Managed by team" style={{ display: 'inline-flex' }}>
              <Glyph name="lock" size={12} />
            </span>
            <span className="qb-set-path-text" title={`~/${f}`} style={{ color: 'var(--text-2)' }}>
              {shortenPath(`~/${f}`)}
            </span>
            <span className="qb-sync-mono qb-sync-faint">v{team.managed_files?.[f]?.version ?? 0}</span>
          </div>
        ))}
    </div>
  );
}
