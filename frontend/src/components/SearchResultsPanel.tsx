// Full-text search results under the sidebar's search box.
import type { SearchResult } from '../types';

interface Props {
  results: SearchResult[];
  onSelect: (result: SearchResult) => void;
}

export function SearchResultsPanel({ results, onSelect }: Props) {
  return (
    <div
      data-testid="search-results"
      style={{ maxHeight: 200, overflowY: 'auto', borderBottom: '1px solid var(--border)', flexShrink: 0 }}
    >
      <div style={{ fontSize: 10, color: 'var(--text-3)', padding: '4px 12px' }}>
        {results.length} match{results.length === 1 ? '' : 'es'}
      </div>
      {results.map((r, i) => (
        <div
          key={`${r.path}:${r.line}:${i}`}
          data-testid="search-result"
          onClick={() => onSelect(r)}
          style={{ padding: '3px 12px', cursor: 'pointer' }}
        >
          <div style={{ fontSize: 12, color: 'var(--text)', display: 'flex', gap: 6 }}>
            <span style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{r.name}</span>
            <span style={{ fontFamily: 'var(--font-mono)', fontSize: 10, color: 'var(--text-3)' }}>L{r.line}</span>
          </div>
          <div
            style={{
              fontFamily: 'var(--font-mono)',
              fontSize: 10,
              color: 'var(--text-3)',
              whiteSpace: 'nowrap',
              overflow: 'hidden',
              textOverflow: 'ellipsis',
            }}
          >
            {r.content.trim()}
          </div>
        </div>
      ))}
    </div>
  );
}
