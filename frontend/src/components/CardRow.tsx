// A labelled one-line row of an MCP server or plugin card; nothing when the
// value is empty.
import '../styles/views.css';

export function CardRow({ label, value }: { label: string; value: string }) {
  if (!value) return null;
  return (
    <div className="qb-card-row" data-testid={`card-${label}`}>
      <span className="qb-card-label">{label}</span>
      <span className="qb-card-value" title={value}>
        {value}
      </span>
    </div>
  );
}
