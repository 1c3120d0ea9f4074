// State of the Sync settings section: this device, paired and nearby
// devices and the synced files. Loaded when the section mounts, kept
// current by "sync-discovery" and the 10 s poll, and reloaded after each
// action and whenever `pairedSeq` moves (a pairing accepted elsewhere on
// the page). Answers of one kind of load are applied in start order.
import { useEffect, useMemo, useRef, useState } from 'react';
import { api, off, on, type Listener } from '../bridge';
import { LoadOrder } from '../lib/loadOrder';
import { nearbyDevices, type NearbyDevice } from '../lib/syncSettings';
import type { PeerInfo, SyncManifest, SyncStatus } from '../types';

export const SYNC_POLL_MS = 10_000;

export interface SyncSettingsState {
  status: SyncStatus | null;
  deviceId: string;
  peerId: string;
  peers: PeerInfo[];
  manifest: SyncManifest | null;
  nearby: NearbyDevice[];
  // Page time (ms) of each pairing made from the page, for "connecting".
  pairedAt: ReadonlyMap<string, number>;
  syncing: boolean;
  syncError: string;
  // Error of the last failed action on a synced path or a paired device.
  listError: string;
}

export interface SyncSettingsActions {
  // Resolves with the back end's error text, or '' on success.
  pair(peerId: string, name: string): Promise<string>;
  removePeer(peerId: string): Promise<void>;
  removeSynced(path: string): Promise<void>;
  syncNow(): Promise<void>;
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : String(v);
}

// `onManifestChanged` lets the rest of the page (the sidebar's sync marks)
// follow a change of the synced set made here.
export function useSyncSettings(pairedSeq = 0, onManifestChanged?: () => void) {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [deviceId, setDeviceId] = useState('');
  const [peerId, setPeerId] = useState('');
  const [peers, setPeers] = useState<PeerInfo[]>([]);
  const [manifest, setManifest] = useState<SyncManifest | null>(null);
  const [discovered, setDiscovered] = useState<ReadonlyMap<string, string>>(() => new Map());
  const [pairedAt, setPairedAt] = useState<ReadonlyMap<string, number>>(() => new Map());
  const [syncing, setSyncing] = useState(false);
  const [syncError, setSyncError] = useState('');
  const [listError, setListError] = useState('');
  const changed = useRef(onManifestChanged);
  changed.current = onManifestChanged;
  const latestManifest = useRef(manifest);
  latestManifest.current = manifest;
  const order = useRef(new LoadOrder()).current;
  const live = useRef(true);

  const actions = useMemo(() => {
    async function ordered<T>(
      kind: string,
      load: () => Promise<T>,
      apply: (v: T) => void,
      failed?: () => void,
    ): Promise<void> {
      const ticket = order.begin(kind);
      try {
        const v = await load();
        if (live.current && order.accept(kind, ticket)) apply(v);
      } catch {
        // keep the previous value
        if (live.current) failed?.();
      }
    }

    // A status that cannot be read at all reads as sync not running.
    const reloadStatus = () =>
      ordered(
        'status',
        api.GetSyncStatus,
        (s) => s && setStatus(s),
        () => setStatus((cur) => cur ?? { running: false }),
      );
    const reloadPeers = () => ordered('peers', api.GetPeers, (p) => setPeers(p ?? []));
    const reloadManifest = () => ordered('manifest', api.GetSyncManifest, (m) => m && setManifest(m));

    function reloadAll(): void {
      void reloadStatus();
      void reloadPeers();
      void reloadManifest();
    }

    async function pair(id: string, name: string): Promise<string> {
      const trimmed = id.trim();
      try {
        await api.AddPeerByID(trimmed, name.trim());
      } catch (err) {
        return str(err);
      }
      setPairedAt((cur) => new Map(cur).set(trimmed, Date.now()));
      void reloadPeers();
      void reloadStatus();
      return '';
    }

    async function removePeer(id: string): Promise<void> {
      try {
        await api.RemovePeerByID(id);
        setListError('');
      } catch (err) {
        setListError(str(err));
      }
      setPairedAt((cur) => {
        const next = new Map(cur);
        next.delete(id);
        return next;
      });
      await Promise.all([reloadPeers(), reloadStatus()]);
    }

    async function removeSynced(path: string): Promise<void> {
      try {
        await api.RemoveFromSyncManifest([path]);
        setListError('');
      } catch (err) {
        setListError(str(err));
      }
      await reloadManifest();
      changed.current?.();
    }

    async function syncNow(): Promise<void> {
      const paths = latestManifest.current?.syncedPaths ?? [];
      setSyncing(true);
      setSyncError('');
      try {
        await api.SyncFiles(paths);
      } catch (err) {
        if (live.current) setSyncError(str(err));
      } finally {
        if (live.current) setSyncing(false);
      }
      void reloadStatus();
    }

    const onDiscovery: Listener = (payload) => {
      const p = (payload ?? {}) as { peerId?: unknown; humanId?: unknown; event?: unknown };
      if (typeof p.peerId === 'string' && p.peerId !== '' && p.event === 'discovered') {
        const human = typeof p.humanId === 'string' ? p.humanId : '';
        const peer = p.peerId;
        setDiscovered((cur) => (cur.get(peer) === human ? cur : new Map(cur).set(peer, human)));
      }
      void reloadPeers();
      void reloadStatus();
    };

    function start(): () => void {
      live.current = true;
      reloadAll();
      api
        .GetDeviceID()
        .then((v) => live.current && setDeviceId(v ?? ''))
        .catch(() => undefined);
      api
        .GetFullPeerID()
        .then((v) => live.current && setPeerId(v ?? ''))
        .catch(() => undefined);
      on('sync-discovery', onDiscovery);
      const timer = setInterval(reloadAll, SYNC_POLL_MS);
      return () => {
        live.current = false;
        clearInterval(timer);
        off('sync-discovery', onDiscovery);
      };
    }

    return { start, reloadAll, pair, removePeer, removeSynced, syncNow };
  }, [order]);

  useEffect(() => actions.start(), [actions]);
  useEffect(() => {
    if (pairedSeq > 0) actions.reloadAll();
  }, [pairedSeq, actions]);

  const state: SyncSettingsState = {
    status,
    deviceId,
    peerId,
    peers,
    manifest,
    nearby: nearbyDevices(discovered, peers, peerId),
    pairedAt,
    syncing,
    syncError,
    listError,
  };
  const bound: SyncSettingsActions = {
    pair: actions.pair,
    removePeer: actions.removePeer,
    removeSynced: actions.removeSynced,
    syncNow: actions.syncNow,
  };
  return { state, actions: bound };
}
