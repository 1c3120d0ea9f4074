// The views and dialogs the window does not show at start, each in its own
// script fetched on first use (see lazyComponent): the settings, the
// marketplace, the MCP and plugin lists, the new-skill dialog and the
// conflict dialog. `loadViews` fetches them all ahead of use.
import type { ComponentProps } from 'react';
import { lazyComponent } from './lazyComponent';
import type { ConflictResolver as ConflictResolverT } from './ConflictResolver';
import type { MarketplaceView as MarketplaceViewT } from './MarketplaceView';
import type { McpServersView as McpServersViewT } from './McpServersView';
import type { NewSkillDialog as NewSkillDialogT } from './NewSkillDialog';
import type { PluginsView as PluginsViewT } from './PluginsView';
import type { SettingsView as SettingsViewT } from './SettingsView';

const settings = lazyComponent<ComponentProps<typeof SettingsViewT>>(() =>
  import('./SettingsView').then((m) => m.SettingsView),
);
const marketplace = lazyComponent<ComponentProps<typeof MarketplaceViewT>>(() =>
  import('./MarketplaceView').then((m) => m.MarketplaceView),
);
const mcp = lazyComponent<ComponentProps<typeof McpServersViewT>>(() =>
  import('./McpServersView').then((m) => m.McpServersView),
);
const plugins = lazyComponent<ComponentProps<typeof PluginsViewT>>(() =>
  import('./PluginsView').then((m) => m.PluginsView),
);
const newSkill = lazyComponent<ComponentProps<typeof NewSkillDialogT>>(() =>
  import('./NewSkillDialog').then((m) => m.NewSkillDialog),
);
const conflicts = lazyComponent<ComponentProps<typeof ConflictResolverT>>(() =>
  import('./ConflictResolver').then((m) => m.ConflictResolver),
);

export const SettingsView = settings.Component;
export const MarketplaceView = marketplace.Component;
export const McpServersView = mcp.Component;
export const PluginsView = plugins.Component;
export const NewSkillDialog = newSkill.Component;
export const ConflictResolver = conflicts.Component;

export function loadViews(): Promise<unknown> {
  return Promise.all([settings, marketplace, mcp, plugins, newSkill, conflicts].map((v) => v.preload()));
}
