// The team connection and the files it manages. The managed set is asked
// for whenever the team state or the skill list changes while connected.
import { useEffect, useState } from 'react';
import { api } from '../bridge';
import type { LoadOrder } from '../lib/loadOrder';
import type { Skill, TeamState } from '../types';
import { ordered, useStable } from './shared';
import { keepIfSame } from '../lib/sameData';

export interface TeamActions {
  reloadTeamState(): Promise<void>;
  refreshTeamManaged(): Promise<void>;
  clearTeamManaged(): void;
}

export interface TeamSlice extends TeamActions {
  teamState: TeamState | null;
  teamManagedPaths: Set<string>;
}

export function useTeamState(order: LoadOrder, skills: Skill[]): TeamSlice {
  const [teamState, setTeamState] = useState<TeamState | null>(null);
  const [teamManagedPaths, setTeamManagedPaths] = useState<Set<string>>(() => new Set());

  const actions = useStable<TeamActions>(() => ({
    async reloadTeamState() {
      try {
        await ordered(order, 'teamState', api.GetTeamState, (s) => {
          if (s) setTeamState(keepIfSame(s));
        });
      } catch {
        // ignored
      }
    },
    async refreshTeamManaged() {
      const ticket = order.begin('teamManaged');
      let paths = new Set<string>();
      try {
        paths = new Set((await api.GetTeamManagedPaths()) ?? []);
      } catch {
        // a failure empties the set
      }
      if (order.accept('teamManaged', ticket)) setTeamManagedPaths(paths);
    },
    clearTeamManaged: () => setTeamManagedPaths(new Set()),
  }));

  const teamKey = teamState ? JSON.stringify(teamState) : '';
  useEffect(() => {
    if (teamState?.connected && skills.length > 0) void actions.refreshTeamManaged();
  }, [teamKey, skills, actions]); // teamState is covered by teamKey

  return { teamState, teamManagedPaths, ...actions };
}
