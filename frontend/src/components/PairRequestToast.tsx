// Toast shown wherever the user is while a device waits to be paired back:
// "{humanId} wants to sync with this device" with "Pair" and "Ignore". It
// stays until answered; several requests show the oldest first.
import type { PairRequestsApi } from '../state/usePairRequests';
import '../styles/sync-settings.css';

export function PairRequestToast({ pairRequests }: { pairRequests: PairRequestsApi }) {
  const r = pairRequests.requests[0];
  if (!r) return null;
  const more = pairRequests.requests.length - 1;
  return (
    <div className="qb-pair-toast" data-testid="pair-toast" data-peer={r.peerId} role="alertdialog" aria-live="polite">
      <div className="qb-sync-row-main">
        <div>
          <span className="qb-sync-mono qb-sync-strong">{r.humanId}</span> wants to sync with this device
          {more > 0 && <span className="qb-sync-faint"> (+{more} more)</span>}
        </div>
        {r.error && <div className="qb-sync-error">{r.error}</div>}
      </div>
      <button
        className="qb-sync-primary"
        data-testid="pair-toast-accept"
        disabled={r.busy}
        onClick={() => void pairRequests.accept(r.peerId)}
      >
        Pair
      </button>
      <button className="qb-bordered-btn" data-testid="pair-toast-ignore" onClick={() => pairRequests.ignore(r.peerId)}>
        Ignore
      </button>
    </div>
  );
}
