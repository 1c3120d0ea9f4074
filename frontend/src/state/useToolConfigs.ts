// The tools' MCP server and plugin configurations, for their views; loaded
// when a view opens and on its Refresh.
import { useState } from 'react';
import { api } from '../bridge';
import type { LoadOrder } from '../lib/loadOrder';
import type { MCPToolConfig, PluginToolConfig } from '../types';
import { ordered, useStable } from './shared';

export interface ToolConfigsActions {
  onRefreshMcp(): Promise<void>;
  onRefreshPlugins(): Promise<void>;
}

export interface ToolConfigsSlice extends ToolConfigsActions {
  mcpConfigs: MCPToolConfig[];
  pluginConfigs: PluginToolConfig[];
}

export function useToolConfigs(order: LoadOrder): ToolConfigsSlice {
  const [mcpConfigs, setMcpConfigs] = useState<MCPToolConfig[]>([]);
  const [pluginConfigs, setPluginConfigs] = useState<PluginToolConfig[]>([]);
  const actions = useStable<ToolConfigsActions>(() => ({
    async onRefreshMcp() {
      try {
        await ordered(order, 'mcp', api.GetMCPConfigs, (c) => setMcpConfigs(c ?? []));
      } catch {
        // ignored
      }
    },
    async onRefreshPlugins() {
      try {
        await ordered(order, 'plugins', api.GetPlugins, (c) => setPluginConfigs(c ?? []));
      } catch {
        // ignored
      }
    },
  }));
  return { mcpConfigs, pluginConfigs, ...actions };
}
