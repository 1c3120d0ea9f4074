// Main-pane view of the tools' plugins. This version lists the rows
// plainly; the full view replaces it.
import type { PluginToolConfig } from '../types';
import { Panel } from './Panel';

export interface PluginsViewProps {
  configs: PluginToolConfig[];
  onClose: () => void;
  onRefresh: () => void;
}

export function PluginsView({ configs, onClose, onRefresh }: PluginsViewProps) {
  return (
    <Panel
      testId="plugins-view"
      title="Plugins"
      onClose={onClose}
      actions={<button onClick={onRefresh} style={{ cursor: 'pointer' }}>Refresh</button>}
    >
      {configs.map((c) => (
        <div key={c.tool} style={{ fontSize: 12, marginBottom: 6 }}>
          {c.label}: {(c.plugins ?? []).map((p) => p.name).join(', ') || '\u2014'}
        </div>
      ))}
    </Panel>
  );
}
