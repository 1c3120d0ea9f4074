// Main-pane view of the tools' MCP servers. This version lists the rows
// plainly; the full view replaces it.
import type { MCPToolConfig } from '../types';
import { Panel } from './Panel';

export interface McpServersViewProps {
  configs: MCPToolConfig[];
  onClose: () => void;
  onRefresh: () => void;
}

export function McpServersView({ configs, onClose, onRefresh }: McpServersViewProps) {
  return (
    <Panel
      testId="mcp-view"
      title="MCP Servers"
      onClose={onClose}
      actions={<button onClick={onRefresh} style={{ cursor: 'pointer' }}>Refresh</button>}
    >
      {configs.map((c) => (
        <div key={c.tool + c.path} style={{ fontSize: 12, marginBottom: 6 }}>
          {c.label}: {(c.servers ?? []).map((s) => s.name).join(', ') || '\u2014'}
        </div>
      ))}
    </Panel>
  );
}
