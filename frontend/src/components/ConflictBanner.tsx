// Strip at the top of the main pane announcing open sync conflicts.
import '../styles/sync-settings.css';
import { counted } from '../lib/format';
import { Glyph } from './Glyph';

export interface ConflictBannerProps {
  conflictCount: number;
  onReview: () => void;
  // Opens the Sync settings, where the synced files and devices are.
  onOpenSync?: () => void;
}

export function ConflictBanner({ conflictCount, onReview, onOpenSync }: ConflictBannerProps) {
  if (conflictCount === 0) return null;
  return (
    <div
      data-testid="conflict-banner"
      style={{
        padding: '6px 16px',
        background: 'rgba(240, 192, 64, 0.08)',
        borderBottom: '1px solid var(--border)',
        fontSize: 12,
        color: 'var(--yellow)',
        display: 'flex',
        gap: 8,
        flexShrink: 0,
      }}
    >
      <span>
        <Glyph name="warning" size={12} /> {counted(conflictCount, 'sync conflict')}
      </span>
      <button
        data-testid="conflict-review"
        onClick={onReview}
        style={{
          background: 'none',
          border: 'none',
          color: 'var(--accent)',
          textDecoration: 'underline',
          cursor: 'pointer',
          fontSize: 12,
          fontFamily: 'inherit',
        }}
      >
        Review
      </button>
      {onOpenSync && (
        <button data-testid="conflict-sync-settings" className="qb-conflict-sync-link" onClick={onOpenSync}>
          Sync settings
        </button>
      )}
    </div>
  );
}
