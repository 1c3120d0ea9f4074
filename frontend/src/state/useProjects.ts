// Pinned project directories, each with its own files (scanned when opened
// in the sidebar) and its overrides of the global files.
import { useState } from 'react';
import { api } from '../bridge';
import type { LoadOrder } from '../lib/loadOrder';
import type { Project, Skill } from '../types';
import { useStable } from './shared';
import { keepIfSame } from '../lib/sameData';

export interface ProjectsActions {
  reloadProjects(emptyOnFailure: boolean): Promise<void>;
  onAddProject(): Promise<void>;
  // The welcome screen's "Add a project directory": pinned as a project, so
  // it is kept across restarts and listed under Projects.
  onAddScanDirectory(): Promise<void>;
  onRemoveProject(id: string): Promise<void>;
  onRenameProject(id: string, name: string): Promise<void>;
  onLoadProjectSkills(projectPath: string): Promise<void>;
  onToggleProjectOverride(projectPath: string, skillPath: string, disabled: boolean): Promise<void>;
}

export interface ProjectsSlice extends ProjectsActions {
  projects: Project[];
  projectSkillsByPath: Record<string, Skill[]>;
  projectOverridesByPath: Record<string, Set<string>>;
}

export function useProjects(order: LoadOrder): ProjectsSlice {
  const [projects, setProjects] = useState<Project[]>([]);
  const [projectSkillsByPath, setProjectSkillsByPath] = useState<Record<string, Skill[]>>({});
  const [projectOverridesByPath, setProjectOverridesByPath] = useState<Record<string, Set<string>>>({});

  const actions = useStable<ProjectsActions>(() => {
    async function reloadProjects(emptyOnFailure: boolean): Promise<void> {
      const ticket = order.begin('projects');
      try {
        const list = await api.ListProjects();
        if (order.accept('projects', ticket)) setProjects(keepIfSame(list ?? []));
      } catch {
        if (emptyOnFailure && order.accept('projects', ticket)) setProjects([]);
      }
    }

    async function addProject(select: () => Promise<string>): Promise<void> {
      try {
        const dir = await select();
        if (!dir) return;
        await api.AddProject(dir, '');
        await reloadProjects(false);
      } catch (err) {
        console.error('Failed to add project:', err);
      }
    }

    // Runs a change and reloads; failures are not reported.
    async function changeThenReload(change: () => Promise<unknown>): Promise<void> {
      try {
        await change();
        await reloadProjects(false);
      } catch {
        // unreported
      }
    }

    async function loadOverrides(projectPath: string): Promise<void> {
      const list = await api.GetProjectOverrides(projectPath);
      setProjectOverridesByPath((cur) => ({ ...cur, [projectPath]: new Set(list ?? []) }));
    }

    return {
      reloadProjects,
      onAddProject: () => addProject(() => api.SelectProjectDirectory()),
      onAddScanDirectory: () => addProject(() => api.SelectDirectory()),
      onRemoveProject: (id) => changeThenReload(() => api.RemoveProject(id)),
      onRenameProject: (id, name) => changeThenReload(() => api.RenameProject(id, name)),
      async onLoadProjectSkills(projectPath) {
        try {
          const list = await api.ScanProjectSkills(projectPath);
          setProjectSkillsByPath((cur) => ({ ...cur, [projectPath]: list ?? [] }));
          await loadOverrides(projectPath);
        } catch {
          // ignored
        }
      },
      async onToggleProjectOverride(projectPath, skillPath, disabled) {
        try {
          await api.SetProjectSkillOverride(projectPath, skillPath, disabled);
          await loadOverrides(projectPath);
        } catch {
          // unreported
        }
      },
    };
  });
  return { projects, projectSkillsByPath, projectOverridesByPath, ...actions };
}
