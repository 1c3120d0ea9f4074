// The tool groups of the sidebar: one group per tool with visible skills
// (most skills first), one sub-group per kind, each collapsible.
import type { ReactNode } from 'react';
import type { ToolGroup } from '../lib/sidebarModel';
import type { Skill } from '../types';
import { Glyph } from './Glyph';
import { Chevron } from './SectionHeader';

interface Props {
  groups: ToolGroup[];
  collapsedTools: Record<string, boolean>;
  collapsedCats: Record<string, boolean>;
  onToggleTool: (toolId: string) => void;
  onToggleCategory: (key: string) => void;
  onToolMenu: (toolId: string, x: number, y: number) => void;
  renderRow: (skill: Skill) => ReactNode;
}

export function SkillTree({ groups, collapsedTools, collapsedCats, onToggleTool, onToggleCategory, onToolMenu, renderRow }: Props) {
  return (
    <div data-testid="skill-tree" role="group" aria-label="Skills">
      {groups.map((g) => {
        const toolCollapsed = !!collapsedTools[g.tool.id];
        return (
          <div key={g.tool.id} data-testid="tool-group" data-tool={g.tool.id}>
            <div
              data-testid="tool-group-header"
              data-tool={g.tool.id}
              role="treeitem"
              aria-level={1}
              aria-expanded={!toolCollapsed}
              tabIndex={-1}
              onClick={() => onToggleTool(g.tool.id)}
              onContextMenu={(e) => {
                e.preventDefault();
                onToolMenu(g.tool.id, e.clientX, e.clientY);
              }}
              style={{
                display: 'flex',
                alignItems: 'center',
                gap: 6,
                padding: '6px 12px',
                fontSize: 11,
                fontWeight: 600,
                textTransform: 'uppercase',
                color: 'var(--text-2)',
                cursor: 'pointer',
                letterSpacing: '0.04em',
              }}
            >
              <span style={{ width: 8, height: 8, borderRadius: 4, background: g.tool.color, flexShrink: 0 }} />
              <span style={{ flex: 1, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
                {g.tool.label}
              </span>
              <span data-testid="tool-count" style={badge}>
                {g.count}
              </span>
              <Chevron collapsed={toolCollapsed} />
            </div>
            {!toolCollapsed && (
              <div role="group">
              {g.categories.map((c) => {
                const key = `${g.tool.id}:${c.category.id}`;
                const catCollapsed = !!collapsedCats[key];
                return (
                  <div key={key} data-testid="category-group" data-category={c.category.id}>
                    <div
                      data-testid="category-header"
                      role="treeitem"
                      aria-level={2}
                      aria-expanded={!catCollapsed}
                      tabIndex={-1}
                      onClick={() => onToggleCategory(key)}
                      style={{
                        display: 'flex',
                        alignItems: 'center',
                        gap: 6,
                        padding: '3px 12px 3px 22px',
                        fontSize: 11,
                        color: 'var(--text-3)',
                        cursor: 'pointer',
                      }}
                    >
                      <Glyph name={c.category.id} size={11} />
                      <span style={{ flex: 1 }}>{c.category.label}</span>
                      <span style={{ fontSize: 10 }}>{c.skills.length}</span>
                      <Chevron collapsed={catCollapsed} size={8} />
                    </div>
                    {!catCollapsed && <div role="group">{c.skills.map((s) => renderRow(s))}</div>}
                  </div>
                );
              })}
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}

const badge = {
  background: 'var(--bg-3)',
  color: 'var(--text-3)',
  borderRadius: 8,
  padding: '0 6px',
  fontSize: 10,
  fontWeight: 500,
} as const;
