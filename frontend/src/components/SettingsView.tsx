// Main-pane view of the settings. This version offers the theme switch
// only; the full view replaces it.
import type { Settings, SyncStatus, ToolMeta } from '../types';
import { Panel } from './Panel';

export interface SettingsViewProps {
  settings: Settings;
  tools: ToolMeta[];
  onSave: (settings: Settings) => Promise<void>;
  onClose: () => void;
  syncStatus: SyncStatus | null;
  onRefreshSync: () => void;
}

export function SettingsView({ settings, onSave, onClose }: SettingsViewProps) {
  const theme = settings.theme === 'light' ? 'light' : 'dark';
  return (
    <Panel testId="settings-view" title="Settings" onClose={onClose}>
      <div style={{ display: 'flex', gap: 8, alignItems: 'center', fontSize: 13 }}>
        Theme
        {(['dark', 'light'] as const).map((t) => (
          <button
            key={t}
            data-testid={`theme-${t}`}
            aria-pressed={theme === t}
            onClick={() => onSave({ ...settings, theme: t }).catch(() => undefined)}
            style={{ cursor: 'pointer' }}
          >
            {t === 'dark' ? 'Dark' : 'Light'}
          </button>
        ))}
      </div>
    </Panel>
  );
}
