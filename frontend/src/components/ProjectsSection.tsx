// Sidebar section of pinned projects, each a ProjectItem.
import type { Project, Skill } from '../types';
import { Glyph } from './Glyph';
import { ProjectItem } from './ProjectItem';
import { Divider, headerButton, SectionHeader } from './SectionHeader';

interface Props {
  skills: Skill[];
  projects: Project[];
  projectSkillsByPath: Record<string, Skill[]>;
  projectOverridesByPath: Record<string, Set<string>>;
  onSelect: (skill: Skill) => void;
  onAddProject: () => void;
  onRemoveProject: (id: string) => void;
  onRenameProject: (id: string, name: string) => void;
  onLoadProjectSkills: (path: string) => void;
  onToggleProjectOverride: (projectPath: string, skillPath: string, disabled: boolean) => void;
}

const EMPTY_SET: ReadonlySet<string> = new Set();

export function ProjectsSection(p: Props) {
  return (
    <div data-testid="projects-section">
      <SectionHeader
        testId="projects-header"
        icon={<Glyph name="folder" />}
        title="Projects"
        count={p.projects.length}
        button={
          <button data-testid="add-project-button" title="Add project" style={headerButton} onClick={p.onAddProject}>
            +
          </button>
        }
      />
      {p.projects.length === 0 ? (
        <div style={{ fontSize: 11, color: 'var(--text-3)', padding: '2px 12px 2px 28px' }}>No projects pinned</div>
      ) : (
        <>
          {p.projects.map((proj) => (
            <ProjectItem
              key={proj.id}
              project={proj}
              allSkills={p.skills}
              localSkills={p.projectSkillsByPath[proj.path] ?? []}
              overrides={p.projectOverridesByPath[proj.path] ?? EMPTY_SET}
              onExpand={() => p.onLoadProjectSkills(proj.path)}
              onRemove={() => p.onRemoveProject(proj.id)}
              onRename={(name) => p.onRenameProject(proj.id, name)}
              onToggleOverride={(skillPath, disabled) => p.onToggleProjectOverride(proj.path, skillPath, disabled)}
              onSelect={p.onSelect}
            />
          ))}
          <div style={{ fontSize: 10, fontStyle: 'italic', color: 'var(--text-3)', padding: '4px 12px 2px 28px' }}>
            View-only organization. Agents still see all global skills at runtime.
          </div>
        </>
      )}
      <Divider />
    </div>
  );
}
