// Which view fills the main pane, whether the new-skill dialog is open, and
// the keyboard shortcuts that switch them. Leaving the editor for a view
// goes through the unsaved guard.
import { useLayoutEffect, useState } from 'react';
import { afterUnsavedSaved } from '../lib/unsavedGuard';
import { shortcutFor } from '../lib/shortcuts';
import type { ToolConfigsActions } from './useToolConfigs';
import { useStable } from './shared';

export type ActiveView = 'none' | 'settings' | 'marketplace' | 'mcp' | 'plugins';

export interface NavigationDeps {
  configs: ToolConfigsActions;
  refresh(): void;
}

export interface NavigationActions {
  openView(view: ActiveView): void;
  onOpenSettings(): void;
  onOpenMarketplace(): void;
  onOpenMCP(): void;
  onOpenPlugins(): void;
  // Back to the editor or the welcome screen, without the guard.
  onCloseView(): void;
  onNew(): void;
  onCloseNew(): void;
}

export interface NavigationSlice extends NavigationActions {
  activeView: ActiveView;
  newSkillOpen: boolean;
}

export function useNavigation(deps: NavigationDeps): NavigationSlice {
  const [activeView, setActiveView] = useState<ActiveView>('none');
  const [newSkillOpen, setNewSkillOpen] = useState(false);

  const actions = useStable(() => {
    const { configs, refresh } = deps;

    function showView(view: ActiveView): void {
      setActiveView(view);
      if (view === 'mcp') void configs.onRefreshMcp();
      if (view === 'plugins') void configs.onRefreshPlugins();
    }

    function openView(view: ActiveView): void {
      afterUnsavedSaved(() => showView(view));
    }

    function onKeyDown(e: KeyboardEvent): void {
      const action = shortcutFor(e);
      if (!action) return;
      e.preventDefault();
      switch (action) {
        case 'refresh':
          refresh();
          break;
        case 'new':
          setNewSkillOpen(true);
          break;
        case 'settings':
        case 'mcp':
        case 'marketplace':
        case 'plugins':
          openView(action);
          break;
        case 'escape':
          setActiveView('none');
          break;
      }
    }

    const nav: NavigationActions = {
      openView,
      onOpenSettings: () => openView('settings'),
      onOpenMarketplace: () => openView('marketplace'),
      onOpenMCP: () => openView('mcp'),
      onOpenPlugins: () => openView('plugins'),
      onCloseView: () => setActiveView('none'),
      onNew: () => setNewSkillOpen(true),
      onCloseNew: () => setNewSkillOpen(false),
    };
    return { nav, onKeyDown };
  });

  useLayoutEffect(() => {
    window.addEventListener('keydown', actions.onKeyDown);
    return () => window.removeEventListener('keydown', actions.onKeyDown);
  }, [actions]);

  return { activeView, newSkillOpen, ...actions.nav };
}
