// Modal review of sync conflicts. This version frames the dialog with the
// three resolutions for the first conflict; the full dialog replaces it.
import type { SyncConflict } from '../types';

export interface ConflictResolverProps {
  conflicts: SyncConflict[];
  onResolve: (path: string, resolution: string) => Promise<void>;
  onClose: () => void;
}

export function ConflictResolver({ conflicts, onResolve, onClose }: ConflictResolverProps) {
  const shown = conflicts[0];
  if (!shown) return null;
  return (
    <div
      data-testid="conflict-resolver"
      role="dialog"
      style={{
        position: 'fixed',
        inset: 0,
        background: 'rgba(0, 0, 0, 0.6)',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        zIndex: 1100,
      }}
    >
      <div style={{ background: 'var(--bg-2)', border: '1px solid var(--border)', borderRadius: 'var(--radius)', padding: 20 }}>
        <div style={{ fontSize: 14, fontWeight: 600 }}>Sync Conflict: {shown.path}</div>
        <div style={{ display: 'flex', gap: 8, marginTop: 12 }}>
          {(['keep-local', 'keep-remote', 'keep-both'] as const).map((r) => (
            <button key={r} onClick={() => void onResolve(shown.path, r)} style={{ cursor: 'pointer' }}>
              {r}
            </button>
          ))}
          <button aria-label="Close" onClick={onClose} style={{ cursor: 'pointer' }}>
            {'\u2715'}
          </button>
        </div>
      </div>
    </div>
  );
}
