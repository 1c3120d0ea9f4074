// State of the relay setting in the Sync section: the relays the user names
// (one multiaddr per line in the editor), whether relays found on the network
// are used, and the back end's answer to the last save. Saved only through
// SaveSyncRelays, which checks every address; a refused save keeps the draft
// and shows the reason, and nothing is stored.
import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge';
import type { SyncRelays } from '../types';

// The editor's text as a list: one address per line, blank lines left out.
export function relayLines(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

export interface SyncRelaysState {
  loaded: SyncRelays | null;
  draft: string;
  learn: boolean;
  dirty: boolean;
  saving: boolean;
  error: string;
  saved: boolean; // the last save went through
}

export function useSyncRelays() {
  const [loaded, setLoaded] = useState<SyncRelays | null>(null);
  const [draft, setDraft] = useState('');
  const [learn, setLearn] = useState(true);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const [saved, setSaved] = useState(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    api
      .GetSyncRelays()
      .then((r) => {
        if (!live.current || !r) return;
        setLoaded(r);
        setDraft((r.relays ?? []).join('\n'));
        setLearn(r.learn);
      })
      .catch(() => undefined);
    return () => {
      live.current = false;
    };
  }, []);

  const dirty =
    loaded !== null &&
    (learn !== loaded.learn || relayLines(draft).join('\n') !== (loaded.relays ?? []).join('\n'));

  async function save(): Promise<void> {
    const relays = relayLines(draft);
    setSaving(true);
    setSaved(false);
    try {
      await api.SaveSyncRelays(relays, learn);
      if (!live.current) return;
      setError('');
      setSaved(true);
      setLoaded((cur) => (cur ? { ...cur, relays, learn } : cur));
      setDraft(relays.join('\n'));
    } catch (err) {
      if (live.current) setError(typeof err === 'string' ? err : String(err));
    } finally {
      if (live.current) setSaving(false);
    }
  }

  function edit(text: string): void {
    setDraft(text);
    setSaved(false);
  }

  function toggleLearn(on: boolean): void {
    setLearn(on);
    setSaved(false);
  }

  const state: SyncRelaysState = { loaded, draft, learn, dirty, saving, error, saved };
  return { state, edit, toggleLearn, save };
}
