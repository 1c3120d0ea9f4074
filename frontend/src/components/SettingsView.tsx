// Main-pane view of the settings. Every change goes out at once through
// onSave with the whole working copy; there is no Save button. The working
// copy follows the settings prop, and keeps a change whose save failed so
// that the next change sends it again. The Sync and Team sections hold
// their own state; `focus` scrolls to one of them each time its `seq` moves.
import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge';
import { customPathsOf, shortenPath, withCustomPath, withoutCustomPath } from '../lib/settingsModel';
import type { Settings, SyncStatus, ToolMeta } from '../types';
import type { PairRequestsApi } from '../state/usePairRequests';
import { SyncSection } from './SyncSection';
import { TeamSection } from './TeamSection';
import { ToggleSwitch } from './ToggleSwitch';
import { ViewHeader } from './ViewHeader';
import '../styles/views.css';
import { Glyph } from './Glyph';

export interface SettingsViewProps {
  settings: Settings;
  tools: ToolMeta[];
  onSave: (settings: Settings) => Promise<void>;
  onClose: () => void;
  // Passed by the shell; this view does not use them.
  syncStatus: SyncStatus | null;
  onRefreshSync: () => void;
  // Devices waiting to be paired back; shared with the page's toast.
  pairRequests?: PairRequestsApi;
  focus?: { section: 'sync' | 'team'; seq: number } | null;
  // The synced set changed here (the sidebar's marks follow it).
  onManifestChanged?: () => void;
  // A team pass wrote files (the skill list picks them up).
  onTeamSynced?: () => void;
}

const NO_PAIR_REQUESTS: PairRequestsApi = {
  requests: [],
  pairedSeq: 0,
  accept: async () => undefined,
  ignore: () => undefined,
};

export function SettingsView({
  settings,
  tools,
  onSave,
  onClose,
  pairRequests = NO_PAIR_REQUESTS,
  focus,
  onManifestChanged,
  onTeamSynced,
}: SettingsViewProps) {
  const [work, setWorkState] = useState<Settings>(settings);
  // The latest working copy, for edits that finish after an await.
  const workRef = useRef(work);
  const [defaults, setDefaults] = useState<Record<string, string[] | null>>({});
  // Number of path saves in flight; "Saving..." shows while any is.
  const [saving, setSaving] = useState(0);
  const [version, setVersion] = useState('dev');

  function setWork(next: Settings): void {
    workRef.current = next;
    setWorkState(next);
  }

  useEffect(() => setWork(settings), [settings]);

  const syncRef = useRef<HTMLElement>(null);
  const teamRef = useRef<HTMLElement>(null);
  useEffect(() => {
    if (!focus) return;
    const el = (focus.section === 'team' ? teamRef : syncRef).current;
    el?.scrollIntoView?.({ block: 'start' });
  }, [focus?.section, focus?.seq]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    let live = true;
    api
      .GetDefaultScanPaths()
      .then((m) => {
        if (live) setDefaults(m ?? {});
      })
      .catch(() => undefined);
    api
      .GetVersion()
      .then((v) => {
        if (live && typeof v === 'string' && v !== '') setVersion(v);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);

  function save(next: Settings): Promise<void> {
    setWork(next);
    return onSave(next).catch(() => undefined);
  }

  function saveWithLabel(next: Settings): void {
    setSaving((n) => n + 1);
    void save(next).finally(() => setSaving((n) => n - 1));
  }

  async function addPath(tool: string): Promise<void> {
    let dir: string;
    try {
      dir = await api.SelectDirectoryForTool();
    } catch {
      return;
    }
    if (!dir) return;
    // Built on the working copy as it is now, not as it was when the
    // chooser opened.
    const next = withCustomPath(workRef.current, tool, dir);
    if (next) saveWithLabel(next);
  }

  const theme = work.theme === 'light' ? 'light' : 'dark';

  return (
    <div className="qb-view" data-testid="settings-view">
      <ViewHeader testId="settings-view" title="Settings" onClose={onClose}>
        {saving > 0 && (
          <span className="qb-set-saving" data-testid="settings-saving">
            Saving...
          </span>
        )}
      </ViewHeader>
      <div className="qb-set-body">
        <section className="qb-set-section">
          <div className="qb-set-heading">Scan Paths</div>
          <div className="qb-set-explain">
            Configure custom directories to scan for skill files. Default paths are shown for reference.
          </div>
          {tools.map((t) => (
            <div className="qb-set-tool" key={t.id} data-testid="scan-tool" data-tool={t.id}>
              <div className="qb-set-tool-head">
                <span className="qb-dot8" style={{ background: t.color }} />
                {t.label}
              </div>
              {(defaults[t.id] ?? []).map((p) => (
                <div className="qb-set-path" key={`d:${p}`} data-testid="default-path" data-path={p}>
                  <span className="qb-set-path-text" title={p} style={{ color: 'var(--text-3)' }}>
                    {shortenPath(p)}
                  </span>
                  <span className="qb-set-chip">Default</span>
                </div>
              ))}
              {customPathsOf(work, t.id).map((p) => (
                <div className="qb-set-path" key={`c:${p}`} data-testid="custom-path" data-path={p}>
                  <span className="qb-set-path-text" title={p} style={{ color: 'var(--text-2)' }}>
                    {shortenPath(p)}
                  </span>
                  <button
                    className="qb-set-remove"
                    title="Remove path"
                    aria-label="Remove path"
                    data-testid="remove-path"
                    onClick={() => saveWithLabel(withoutCustomPath(workRef.current, t.id, p))}
                  >
                    <Glyph name="close" size={10} />
                  </button>
                </div>
              ))}
              <button className="qb-set-add" data-testid="add-path" data-tool={t.id} onClick={() => void addPath(t.id)}>
                + Add path
              </button>
            </div>
          ))}
        </section>

        <section className="qb-set-section">
          <div className="qb-set-heading">General</div>
          <div className="qb-set-row">
            <div className="qb-set-row-text">
              <div className="qb-set-row-title">Theme</div>
              <div className="qb-set-row-explain">Visual appearance</div>
            </div>
            <div className="qb-segmented" role="group" aria-label="Theme">
              {(['dark', 'light'] as const).map((t) => (
                <button
                  key={t}
                  data-testid={`theme-${t}`}
                  aria-pressed={theme === t}
                  onClick={() => void save({ ...workRef.current, theme: t })}
                >
                  {t === 'dark' ? 'Dark' : 'Light'}
                </button>
              ))}
            </div>
          </div>
          <div className="qb-set-row">
            <div className="qb-set-row-text">
              <div className="qb-set-row-title">Scan on startup</div>
              <div className="qb-set-row-explain">Automatically scan for skill files when the app launches</div>
            </div>
            <ToggleSwitch
              label="Scan on startup"
              testId="toggle-scan-on-startup"
              checked={!!work.scanOnStartup}
              onChange={(on) => void save({ ...workRef.current, scanOnStartup: on })}
            />
          </div>
          <div className="qb-set-row">
            <div className="qb-set-row-text">
              <div className="qb-set-row-title">Close to background</div>
              <div className="qb-set-row-explain">Keep Quill Bay running when the window is closed (Linux/Windows)</div>
            </div>
            <ToggleSwitch
              label="Close to background"
              testId="toggle-run-in-background"
              checked={!!work.runInBackground}
              onChange={(on) => void save({ ...workRef.current, runInBackground: on })}
            />
          </div>
        </section>

        <section className="qb-set-section" ref={syncRef} data-testid="settings-sync">
          <div className="qb-set-heading">Sync</div>
          <div className="qb-set-explain">Sync your skill files across devices with encrypted peer-to-peer connections.</div>
          <SyncSection pairRequests={pairRequests} onManifestChanged={onManifestChanged} />
        </section>

        <section className="qb-set-section" ref={teamRef} data-testid="settings-team">
          <div className="qb-set-heading">Team</div>
          <div className="qb-set-explain">
            Receive the instruction files your team manages from its team server; they stay read-only and in step with
            the server.
          </div>
          <TeamSection onSynced={onTeamSynced} />
        </section>

        <section className="qb-set-section">
          <div className="qb-set-heading">About</div>
          <div className="qb-set-about-title" data-testid="settings-version">
            Quill Bay {version}
          </div>
          <div className="qb-set-about-text">AI skill file manager</div>
        </section>
      </div>
    </div>
  );
}
