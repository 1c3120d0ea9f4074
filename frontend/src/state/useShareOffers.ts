// Files a paired device shares that this device does not sync yet
// ("sync-share-offer"). They are listed at start (GetShareOffers) and on
// every offer event; nothing is taken in until the user accepts.
import { useEffect, useMemo, useState } from 'react';
import { api, off, on, type Listener } from '../bridge';
import type { ShareOffer } from '../types';

export interface ShareOfferState extends ShareOffer {
  // The back end's words when accepting failed; '' otherwise.
  error: string;
  busy: boolean;
}

export interface ShareOffersApi {
  offers: ShareOfferState[];
  accept(peerId: string): Promise<void>;
  decline(peerId: string): Promise<void>;
}

export function useShareOffers(onAccepted?: () => void): ShareOffersApi {
  const [offers, setOffers] = useState<ShareOfferState[]>([]);

  const actions = useMemo(() => {
    const update = (peerId: string, change: Partial<ShareOfferState>) =>
      setOffers((cur) => cur.map((o) => (o.peerId === peerId ? { ...o, ...change } : o)));
    const drop = (peerId: string) => setOffers((cur) => cur.filter((o) => o.peerId !== peerId));

    // The event carries only a count: the list comes from the back end,
    // which also drops paths the user added to the manifest meanwhile. A
    // device sharing many files raises an event per file: one load at a
    // time, and one more after it if events came meanwhile.
    let loading = false;
    let again = false;
    async function reload(): Promise<void> {
      if (loading) {
        again = true;
        return;
      }
      loading = true;
      try {
        do {
          again = false;
          await reloadOnce();
        } while (again);
      } finally {
        loading = false;
      }
    }
    async function reloadOnce(): Promise<void> {
      let list: ShareOffer[] | null = null;
      try {
        list = await api.GetShareOffers();
      } catch {
        return;
      }
      setOffers((cur) =>
        (list ?? []).map((o) => {
          const was = cur.find((c) => c.peerId === o.peerId);
          return { ...o, error: was?.error ?? '', busy: was?.busy ?? false };
        }),
      );
    }
    const onOffer: Listener = () => void reload();

    async function accept(peerId: string): Promise<void> {
      update(peerId, { busy: true, error: '' });
      try {
        await api.AcceptShareOffer(peerId);
      } catch (err) {
        update(peerId, { busy: false, error: typeof err === 'string' ? err : String(err) });
        return;
      }
      drop(peerId);
      onAccepted?.();
    }
    async function decline(peerId: string): Promise<void> {
      drop(peerId);
      await api.DeclineShareOffer(peerId).catch(() => undefined);
    }
    return { reload, onOffer, accept, decline };
    // onAccepted is read when called: the page passes a stable function.
  }, []);

  useEffect(() => {
    on('sync-share-offer', actions.onOffer);
    void actions.reload();
    return () => off('sync-share-offer', actions.onOffer);
  }, [actions]);

  return { offers, accept: actions.accept, decline: actions.decline };
}
