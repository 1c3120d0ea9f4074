// The strip above the tree while rows are selected: how many, and the
// button that opens the selection's menu at the pointer.
interface Props {
  count: number;
  onActions: (x: number, y: number) => void;
}

export function SelectionStrip({ count, onActions }: Props) {
  return (
    <div
      data-testid="selection-strip"
      style={{
        display: 'flex',
        alignItems: 'center',
        padding: '4px 12px',
        background: 'var(--accent-dim)',
        color: 'var(--accent)',
        fontSize: 12,
        flexShrink: 0,
      }}
    >
      <span style={{ flex: 1 }}>{count} selected</span>
      <button
        data-testid="selection-actions"
        data-menu-opener=""
        onClick={(e) => onActions(e.clientX, e.clientY)}
        style={{
          background: 'none',
          border: '1px solid var(--accent)',
          borderRadius: 4,
          color: 'var(--accent)',
          fontSize: 11,
          padding: '1px 8px',
          cursor: 'pointer',
          fontFamily: 'inherit',
        }}
      >
        Actions
      </button>
    </div>
  );
}
