// Static announcement of peer-to-peer sync in the settings view. It has no
// controls: pairing and starting sync are not offered from the settings.
import '../styles/views.css';

const FEATURES = [
  'Automatic file sync across devices',
  'End-to-end encrypted',
  'Works on LAN + internet',
  'Free and open source',
];

export function SyncComingSoon() {
  return (
    <div className="qb-sync-soon" data-testid="sync-coming-soon">
      <div className="qb-sync-soon-glyph">{'\u2B21'}</div>
      <div className="qb-sync-soon-title">P2P Sync</div>
      <span className="qb-sync-soon-badge">COMING SOON</span>
      <p className="qb-sync-soon-text">
        Sync your skill files across devices with encrypted peer-to-peer connections. No cloud servers, no accounts.
      </p>
      <ul className="qb-sync-soon-list">
        {FEATURES.map((f) => (
          <li key={f}>
            <span>{'\u2713'}</span>
            {f}
          </li>
        ))}
      </ul>
    </div>
  );
}
