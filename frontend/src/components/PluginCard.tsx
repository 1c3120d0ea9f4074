// One installed plugin: name and version, its marketplace and scope, and
// the date it was last updated (or installed).
import type { PluginInfo } from '../types';
import { pluginUpdatedDate } from '../lib/configList';
import { CardRow } from './CardRow';
import '../styles/views.css';

interface Props {
  plugin: PluginInfo;
  color: string;
}

export function PluginCard({ plugin, color }: Props) {
  const origin = [plugin.marketplace, plugin.scope].filter((v) => !!v).join(' \u00B7 ');
  const updated = pluginUpdatedDate(plugin);
  return (
    <div className="qb-card" data-testid="plugin-card" data-name={plugin.name}>
      <div className="qb-card-head">
        <span className="qb-dot4" style={{ background: color }} />
        <span className="qb-card-name">{plugin.name}</span>
        {plugin.version && <span className="qb-card-version">v{plugin.version}</span>}
      </div>
      {origin && (
        <div className="qb-card-row" data-testid="card-origin">
          <span className="qb-card-value">{origin}</span>
        </div>
      )}
      {updated && <CardRow label="updated" value={updated} />}
    </div>
  );
}
