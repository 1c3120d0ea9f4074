// All application-wide state of the page, composed of one slice per
// concept (see the use*.ts beside this file). Used once, by AppShell: it
// loads the state at mount and keeps it fresh (events, the 10 s poll); the
// slices hand their data and handlers down. Answers of one kind of load are
// applied in start order; bridge failures never break the page.
import { useLayoutEffect, useState } from 'react';
import { off, on, type Listener } from '../bridge';
import { baseName } from '../lib/format';
import { bootData, dropBootData } from '../lib/boot';
import { LoadOrder } from '../lib/loadOrder';
import type { Settings } from '../types';
import { useStable } from './shared';
import { useActiveFile } from './useActiveFile';
import { useAppSettings } from './useAppSettings';
import { useBulkActions } from './useBulkActions';
import { useCollections } from './useCollections';
import { useDisabledFiles } from './useDisabledFiles';
import { useNavigation } from './useNavigation';
import { useProjects } from './useProjects';
import { useRecent } from './useRecent';
import { useSearch } from './useSearch';
import { useSelection } from './useSelection';
import { useSkillFileActions } from './useSkillFileActions';
import { useSkillLibrary } from './useSkillLibrary';
import { useSyncState } from './useSyncState';
import { useTeamState } from './useTeamState';
import { useToasts } from './useToasts';
import { useToolConfigs } from './useToolConfigs';
import { useUpdateInfo } from './useUpdateInfo';

export const POLL_INTERVAL_MS = 10_000;

function payloadPath(payload: unknown): string | null {
  if (payload && typeof payload === 'object') {
    const p = (payload as { path?: unknown }).path;
    if (typeof p === 'string' && p !== '') return p;
  }
  return null;
}

export function useAppShell() {
  // With the window's first data the first render already holds the list.
  const [boot] = useState(bootData);
  const order = useStable(() => new LoadOrder());

  const toasts = useToasts();
  const settings = useAppSettings(boot?.settings, order);
  const collections = useCollections(boot?.collections, { order, toasts });
  const library = useSkillLibrary(boot, {
    order,
    applyCollections: collections.applyCollections,
    applySettings: settings.applySettings,
  });
  const projects = useProjects(order);
  const activeFile = useActiveFile(library.skills, projects.projectSkillsByPath);
  const selection = useSelection(library.skills, activeFile.activePath);
  const recent = useRecent(order);
  const search = useSearch(order);
  const configs = useToolConfigs(order);
  const nav = useNavigation({ configs, refresh: () => void library.loadAll() });
  const sync = useSyncState({ order, toasts });
  const team = useTeamState(order, library.skills);
  const update = useUpdateInfo();
  const disabled = useDisabledFiles({ order, library, activeFile, toasts });
  const bulk = useBulkActions({ selection, library, activeFile, collections, sync, disabled, toasts });
  const files = useSkillFileActions({ library, activeFile, nav, selection, collections, recent, toasts });

  // Loading at mount, the backend's events and the poll; and saving the
  // settings, which rescans since they may name other places.
  const shell = useStable(() => {
    function poll(): void {
      void sync.onRefreshSync();
      void team.reloadTeamState();
      void sync.reloadManifest();
      void sync.reloadConflicts();
    }

    const events: Record<string, Listener> = {
      'file-changed': () => void library.loadAllAndValidate(),
      'skills-changed': () => {
        void library.loadAllAndValidate();
        void disabled.reloadDisabled();
      },
      'sync-discovery': () => void sync.onRefreshSync(),
      'file-synced': (payload) => {
        void sync.onRefreshSync();
        void library.loadAll();
        void sync.reloadManifest();
        const path = payloadPath(payload);
        if (!path) return;
        toasts.showInfo(`\u2193 ${baseName(path)} synced from peer`);
        const rest = path.startsWith('~') ? path.slice(1) : path;
        if (rest === '') return;
        const hit = library.now().skills.find((s) => s.path.endsWith(rest));
        if (hit) sync.flash(hit.path);
      },
      'sync-conflict': () => void sync.reloadConflicts(),
      'sync-conflict-stored': () => void sync.reloadConflicts(),
      'team-connected': () => {
        void team.reloadTeamState();
        void library.loadAll();
      },
      'team-disconnected': () => {
        void team.reloadTeamState();
        team.clearTeamManaged();
      },
    };

    function start(): () => void {
      if (bootData()) {
        // Shown from the window's first data; the list is asked for once
        // more, for changes made between that answer and the events below.
        dropBootData();
        void library.reloadSkills().then(library.validate);
      } else {
        void library.loadAllAndValidate();
      }
      void recent.reloadRecent();
      library.loadTemplates();
      void disabled.reloadDisabled();
      void projects.reloadProjects(true);
      update.checkForUpdate();
      on('file-changed', events['file-changed']);
      on('skills-changed', events['skills-changed']);
      poll();
      const interval = setInterval(poll, POLL_INTERVAL_MS);
      const laterEvents = [
        'sync-discovery',
        'file-synced',
        'sync-conflict',
        'sync-conflict-stored',
        'team-connected',
        'team-disconnected',
      ];
      for (const name of laterEvents) on(name, events[name]);
      return () => {
        clearInterval(interval);
        for (const name of Object.keys(events)) off(name, events[name]);
      };
    }

    async function onSaveSettings(next: Settings): Promise<void> {
      await settings.saveSettings(next);
      await library.reloadSkills();
    }

    return { start, onSaveSettings, onInstalled: () => void library.loadAll() };
  });

  // Before the first paint, not after it: the backend answers the first
  // loads while the page paints its empty shell.
  useLayoutEffect(() => shell.start(), [shell]);

  return {
    toasts,
    settings: { ...settings, onSaveSettings: shell.onSaveSettings },
    library: { ...library, onInstalled: shell.onInstalled },
    collections,
    projects,
    activeFile,
    selection,
    recent,
    search,
    configs,
    nav,
    sync,
    team,
    update,
    disabled,
    bulk,
    files,
  };
}
