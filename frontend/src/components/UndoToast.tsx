// The undo toast: message plus "Undo"; visible for 5 s, then fades and
// clears its slot through `onDone`.
import { useToastLifecycle } from './useToastLifecycle';

export const UNDO_TOAST_MS = 5000;

interface Props {
  message: string;
  onUndo: () => void;
  onDone: () => void;
}

export function UndoToast({ message, onUndo, onDone }: Props) {
  const { shown, close } = useToastLifecycle(UNDO_TOAST_MS, onDone);
  return (
    <div
      data-testid="undo-toast"
      role="status"
      style={{
        position: 'fixed',
        bottom: 20,
        left: '50%',
        transform: 'translateX(-50%)',
        background: 'var(--bg-3)',
        border: '1px solid var(--border-2)',
        borderRadius: 'var(--radius)',
        boxShadow: '0 8px 24px rgba(0, 0, 0, 0.35)',
        padding: '8px 14px',
        display: 'flex',
        alignItems: 'center',
        gap: 14,
        zIndex: 2000,
        opacity: shown ? 1 : 0,
        transition: 'opacity 0.2s',
      }}
    >
      <span style={{ fontSize: 13, color: 'var(--text-2)' }}>{message}</span>
      <button
        data-testid="undo-button"
        onClick={() => {
          onUndo();
          close();
        }}
        style={{
          background: 'none',
          border: 'none',
          color: 'var(--accent)',
          fontSize: 13,
          fontWeight: 600,
          cursor: 'pointer',
          fontFamily: 'inherit',
        }}
      >
        Undo
      </button>
    </div>
  );
}
