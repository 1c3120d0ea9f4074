// Main-pane view of the plugins installed for each tool with a plugin system.
import { PLUGIN_KIND } from '../lib/configList';
import type { PluginToolConfig } from '../types';
import { ConfigListView } from './ConfigListView';
import { PluginCard } from './PluginCard';

export interface PluginsViewProps {
  configs: PluginToolConfig[];
  onClose: () => void;
  onRefresh: () => void;
}

export function PluginsView({ configs, onClose, onRefresh }: PluginsViewProps) {
  return (
    <ConfigListView
      kind={PLUGIN_KIND}
      configs={configs}
      onClose={onClose}
      onRefresh={onRefresh}
      renderCard={(p, color, key) => <PluginCard key={key} plugin={p} color={color} />}
    />
  );
}
