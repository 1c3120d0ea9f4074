// State of the Team settings section: the stored connection as the back end
// reports it (never with its token), connecting, syncing now and
// disconnecting. Kept current by "team-connected", "team-disconnected" and
// the 10 s poll. `onSynced` runs whenever the reported last sync moves, so
// that the page can pick up files a pass wrote.
import { useEffect, useMemo, useRef, useState } from 'react';
import { api, off, on, type Listener } from '../bridge';
import { LoadOrder } from '../lib/loadOrder';
import type { TeamState } from '../types';

export const TEAM_POLL_MS = 10_000;

export interface TeamSettingsState {
  team: TeamState | null;
  connecting: boolean;
  connectError: string;
  syncing: boolean;
  syncError: string;
  disconnectError: string;
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : String(v);
}

// Only what the page may show: the token is dropped whatever the source.
function withoutToken(s: TeamState): TeamState {
  const { token: _token, ...rest } = s;
  return rest;
}

export function useTeamSettings(onSynced?: () => void) {
  const [team, setTeam] = useState<TeamState | null>(null);
  const [connecting, setConnecting] = useState(false);
  const [connectError, setConnectError] = useState('');
  const [syncing, setSyncing] = useState(false);
  const [syncError, setSyncError] = useState('');
  const [disconnectError, setDisconnectError] = useState('');
  const synced = useRef(onSynced);
  synced.current = onSynced;
  const lastSync = useRef<string | null>(null);
  const order = useRef(new LoadOrder()).current;
  const live = useRef(true);

  const actions = useMemo(() => {
    function apply(s: TeamState): void {
      const clean = withoutToken(s);
      if (lastSync.current !== null && clean.last_sync !== lastSync.current) synced.current?.();
      lastSync.current = clean.last_sync;
      setTeam(clean);
    }

    async function reload(): Promise<void> {
      const ticket = order.begin('team');
      try {
        const s = await api.GetTeamState();
        if (s && live.current && order.accept('team', ticket)) apply(s);
      } catch {
        // keep the previous state
      }
    }

    async function syncNow(): Promise<void> {
      setSyncing(true);
      setSyncError('');
      try {
        await api.TeamSyncNow();
      } catch (err) {
        if (live.current) setSyncError(str(err));
      } finally {
        if (live.current) setSyncing(false);
      }
      await reload();
    }

    // Resolves true once connected; the token leaves the page's memory with
    // the form that held it.
    async function connect(serverUrl: string, token: string): Promise<boolean> {
      setConnecting(true);
      setConnectError('');
      let s: TeamState | null;
      try {
        s = await api.ConnectTeam(serverUrl.trim(), token);
      } catch (err) {
        if (live.current) {
          setConnectError(str(err));
          setConnecting(false);
        }
        return false;
      }
      if (!live.current) return true;
      setConnecting(false);
      if (s) {
        order.accept('team', order.begin('team'));
        apply(s);
      }
      // The first pass runs in the background; running one here shows its
      // progress and its outcome in the section.
      void syncNow();
      return true;
    }

    async function disconnect(): Promise<void> {
      setDisconnectError('');
      try {
        await api.DisconnectTeam();
      } catch (err) {
        if (live.current) setDisconnectError(str(err));
      }
      setSyncError('');
      await reload();
    }

    const onEvent: Listener = () => void reload();

    function start(): () => void {
      live.current = true;
      void reload();
      on('team-connected', onEvent);
      on('team-disconnected', onEvent);
      const timer = setInterval(() => void reload(), TEAM_POLL_MS);
      return () => {
        live.current = false;
        clearInterval(timer);
        off('team-connected', onEvent);
        off('team-disconnected', onEvent);
      };
    }

    return { start, connect, syncNow, disconnect };
  }, [order]);

  useEffect(() => actions.start(), [actions]);

  const state: TeamSettingsState = { team, connecting, connectError, syncing, syncError, disconnectError };
  return { state, actions: { connect: actions.connect, syncNow: actions.syncNow, disconnect: actions.disconnect } };
}
