// The shared page behind the MCP servers and plugins views: header with a
// total badge, refresh and close, a filter bar, and one collapsible group
// per tool record. What differs between the two pages comes from `kind`;
// the entry cards come from `renderCard`.
import { useMemo, useState, type ReactNode } from 'react';
import { counted } from '../lib/format';
import { groupConfigs, toolColor, totalEntries, type ConfigKind } from '../lib/configList';
import { ViewHeader } from './ViewHeader';
import '../styles/views.css';
import { Glyph } from './Glyph';

interface Props<R extends { tool: string; label: string }, E> {
  kind: ConfigKind<R, E>;
  configs: R[] | null;
  onClose: () => void;
  onRefresh: () => void;
  renderCard: (entry: E, color: string, key: string) => ReactNode;
}

export function ConfigListView<R extends { tool: string; label: string }, E>({
  kind,
  configs,
  onClose,
  onRefresh,
  renderCard,
}: Props<R, E>) {
  const [filter, setFilter] = useState('');
  const [collapsed, setCollapsed] = useState<Record<string, boolean>>({});
  const records = configs ?? [];
  const groups = useMemo(() => groupConfigs(kind, records, filter), [kind, records, filter]);
  const total = useMemo(() => totalEntries(kind, records), [kind, records]);
  const nothingMatches = filter.trim() !== '' && groups.every((g) => g.entries.length === 0);

  return (
    <div className="qb-view" data-testid={kind.testId}>
      <ViewHeader
        testId={kind.testId}
        glyph={kind.glyph}
        title={kind.title}
        onClose={onClose}
        actions={
          <button className="qb-bordered-btn" title="Refresh" aria-label="Refresh" data-testid="config-refresh" onClick={onRefresh}>
            <Glyph name="refresh" size={13} />
          </button>
        }
      >
        <span className="qb-badge" data-testid="config-total">
          {counted(total, kind.unit)}
        </span>
      </ViewHeader>
      <div className="qb-cfg-filterbar">
        <input
          className="qb-input"
          data-testid="config-filter"
          placeholder={kind.placeholder}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
      </div>
      <div className="qb-cfg-list">
        {groups.map((g, gi) => {
          const tool = g.record.tool;
          const hasEntries = g.present && g.entries.length > 0;
          const isCollapsed = !!collapsed[tool];
          const color = toolColor(kind, tool);
          const path = kind.pathLine(g.record);
          return (
            <div className="qb-cfg-group" key={`${tool}\u0000${gi}`} data-testid="config-group" data-tool={tool}>
              <div
                className="qb-cfg-head"
                data-testid="config-group-header"
                data-toggles={hasEntries}
                data-collapsed={hasEntries && isCollapsed}
                onClick={() => {
                  if (hasEntries) setCollapsed((c) => ({ ...c, [tool]: !c[tool] }));
                }}
              >
                <span
                  className="qb-dot8"
                  data-testid="config-dot"
                  style={hasEntries ? { background: color } : { background: 'var(--text-3)', opacity: 0.4 }}
                />
                <span className="qb-cfg-label" style={{ color: hasEntries ? 'var(--text)' : 'var(--text-3)' }}>
                  {g.record.label}
                </span>
                <span className="qb-cfg-status" data-testid="config-status">
                  {g.status}
                </span>
                {hasEntries && (
                  <span className="qb-cfg-chevron" data-testid="config-chevron">
                    <Glyph name="chevron-down" size={10} />
                  </span>
                )}
              </div>
              {path !== null && (
                <div className="qb-cfg-path" title={path} data-testid="config-path">
                  {path}
                </div>
              )}
              {hasEntries && !isCollapsed && (
                <div className="qb-cfg-cards">{g.entries.map((e, i) => renderCard(e, color, kind.entryKey(e, i)))}</div>
              )}
            </div>
          );
        })}
        {nothingMatches && (
          <div className="qb-cfg-nomatch" data-testid="config-no-match">
            {kind.noMatchPrefix}
            {`"${filter}"`}
          </div>
        )}
      </div>
    </div>
  );
}
