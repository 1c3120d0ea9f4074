// Devices asking this one to pair back ("sync-pair-request"), for the
// prompt in the Sync settings and the toast shown wherever the user is.
// Lives as long as the page; a device asks again at most once a minute, and
// one that is already waiting is not listed twice.
import { useEffect, useMemo, useState } from 'react';
import { api, off, on, type Listener } from '../bridge';

export interface PairRequest {
  peerId: string;
  humanId: string;
  // The back end's words when pairing back failed; '' otherwise.
  error: string;
  busy: boolean;
}

export interface PairRequestsApi {
  requests: PairRequest[];
  // Moves after every pairing made here, so that views showing the paired
  // devices reload them.
  pairedSeq: number;
  accept(peerId: string): Promise<void>;
  ignore(peerId: string): void;
}

export function usePairRequests(): PairRequestsApi {
  const [requests, setRequests] = useState<PairRequest[]>([]);
  const [pairedSeq, setPairedSeq] = useState(0);

  const actions = useMemo(() => {
    const update = (peerId: string, change: Partial<PairRequest>) =>
      setRequests((cur) => cur.map((r) => (r.peerId === peerId ? { ...r, ...change } : r)));
    const drop = (peerId: string) => setRequests((cur) => cur.filter((r) => r.peerId !== peerId));

    const onRequest: Listener = (payload) => {
      const p = (payload ?? {}) as { peerId?: unknown; humanId?: unknown };
      if (typeof p.peerId !== 'string' || p.peerId === '') return;
      const req: PairRequest = {
        peerId: p.peerId,
        humanId: typeof p.humanId === 'string' && p.humanId !== '' ? p.humanId : p.peerId,
        error: '',
        busy: false,
      };
      setRequests((cur) => (cur.some((r) => r.peerId === req.peerId) ? cur : [...cur, req]));
    };

    async function accept(peerId: string): Promise<void> {
      update(peerId, { busy: true, error: '' });
      try {
        await api.AddPeerByID(peerId, '');
      } catch (err) {
        update(peerId, { busy: false, error: typeof err === 'string' ? err : String(err) });
        return;
      }
      drop(peerId);
      setPairedSeq((n) => n + 1);
    }

    return { onRequest, accept, ignore: drop };
  }, []);

  useEffect(() => {
    on('sync-pair-request', actions.onRequest);
    return () => off('sync-pair-request', actions.onRequest);
  }, [actions]);

  return { requests, pairedSeq, accept: actions.accept, ignore: actions.ignore };
}
