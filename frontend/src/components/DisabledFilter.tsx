// The "Disabled n" chip above the tree: narrows the tree to disabled files
// and back.
interface Props {
  count: number;
  pressed: boolean;
  onToggle: () => void;
}

export function DisabledFilter({ count, pressed, onToggle }: Props) {
  return (
    <div style={{ display: 'flex', gap: 6, padding: '0 8px 6px', flexShrink: 0 }}>
      <button
        data-testid="filter-disabled"
        aria-pressed={pressed}
        title={pressed ? 'Show all skills' : 'Show only disabled files'}
        onClick={onToggle}
        style={{
          background: pressed ? 'var(--accent-dim)' : 'none',
          border: `1px solid ${pressed ? 'var(--accent)' : 'var(--border-2)'}`,
          borderRadius: 10,
          color: pressed ? 'var(--accent)' : 'var(--text-3)',
          fontSize: 11,
          padding: '1px 8px',
          cursor: 'pointer',
          fontFamily: 'inherit',
        }}
      >
        Disabled {count}
      </button>
    </div>
  );
}
