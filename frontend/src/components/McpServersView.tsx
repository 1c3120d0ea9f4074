// Main-pane view of the MCP servers configured in each tool's file.
import { MCP_KIND } from '../lib/configList';
import type { MCPToolConfig } from '../types';
import { ConfigListView } from './ConfigListView';
import { McpServerCard } from './McpServerCard';

export interface McpServersViewProps {
  configs: MCPToolConfig[];
  onClose: () => void;
  onRefresh: () => void;
}

export function McpServersView({ configs, onClose, onRefresh }: McpServersViewProps) {
  return (
    <ConfigListView
      kind={MCP_KIND}
      configs={configs}
      onClose={onClose}
      onRefresh={onRefresh}
      renderCard={(s, color, key) => <McpServerCard key={key} server={s} color={color} />}
    />
  );
}
