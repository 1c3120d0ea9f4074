// The stored settings and the theme they pick. Loaded with the skill list
// (see useSkillLibrary); a save supersedes any load started before it.
import { useEffect, useState } from 'react';
import { api } from '../bridge';
import type { LoadOrder } from '../lib/loadOrder';
import type { Settings } from '../types';
import { useStable } from './shared';
import { keepIfSame } from '../lib/sameData';

export const DEFAULT_SETTINGS: Settings = {
  customPaths: {},
  theme: 'dark',
  scanOnStartup: true,
  runInBackground: false,
  lastUpdateCheck: 0,
  dismissedVersion: '',
};

export interface AppSettingsActions {
  // For a load that has already checked its order.
  applySettings(s: Settings): void;
  saveSettings(next: Settings): Promise<void>;
}

export interface AppSettingsSlice extends AppSettingsActions {
  settings: Settings;
}

export function useAppSettings(initial: Settings | undefined, order: LoadOrder): AppSettingsSlice {
  const [settings, setSettings] = useState<Settings>(() => initial ?? DEFAULT_SETTINGS);

  // The first paint is dark; the stored theme applies as soon as it arrives.
  useEffect(() => {
    document.documentElement.setAttribute('data-theme', settings.theme || 'dark');
  }, [settings.theme]);

  const actions = useStable<AppSettingsActions>(() => ({
    applySettings: (s) => setSettings(keepIfSame(s)),
    async saveSettings(next) {
      await api.SaveSettings(next);
      const ticket = order.begin('settings');
      if (order.accept('settings', ticket)) setSettings(next);
    },
  }));
  return { settings, ...actions };
}
