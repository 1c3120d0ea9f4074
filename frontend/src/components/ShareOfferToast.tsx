// Toast shown wherever the user is while a paired device shares files this
// device does not sync: "{device} shares {n} file(s)" with "Accept" (adds
// them to this device's synced files and fetches them) and "Not now".
import { counted } from '../lib/format';
import type { ShareOffersApi } from '../state/useShareOffers';
import '../styles/sync-settings.css';

export function ShareOfferToast({ shareOffers }: { shareOffers: ShareOffersApi }) {
  const o = shareOffers.offers[0];
  if (!o) return null;
  const more = shareOffers.offers.length - 1;
  const shown = o.paths.slice(0, 3);
  return (
    <div
      className="qb-pair-toast qb-share-toast"
      data-testid="share-toast"
      data-peer={o.peerId}
      role="alertdialog"
      aria-live="polite"
      aria-label={`${o.device} shares ${counted(o.paths.length, 'file')}`}
    >
      <div className="qb-sync-row-main">
        <div>
          <span className="qb-sync-mono qb-sync-strong">{o.device}</span> shares {counted(o.paths.length, 'file')}
          {more > 0 && <span className="qb-sync-faint"> (+{more} more)</span>}
        </div>
        <div className="qb-sync-faint qb-sync-mono qb-share-paths" title={o.paths.join('\n')}>
          {shown.join(', ')}
          {o.paths.length > shown.length && ` and ${o.paths.length - shown.length} more`}
        </div>
        {o.error && <div className="qb-sync-error">{o.error}</div>}
      </div>
      <button
        className="qb-sync-primary"
        data-testid="share-toast-accept"
        disabled={o.busy}
        onClick={() => void shareOffers.accept(o.peerId)}
      >
        Accept
      </button>
      <button className="qb-bordered-btn" data-testid="share-toast-decline" onClick={() => void shareOffers.decline(o.peerId)}>
        Not now
      </button>
    </div>
  );
}
