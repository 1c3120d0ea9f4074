// The information toast: text only; visible for 3 s, then fades and clears
// its slot through `onDone`.
import { useToastLifecycle } from './useToastLifecycle';

export const INFO_TOAST_MS = 3000;

interface Props {
  message: string;
  onDone: () => void;
}

export function InfoToast({ message, onDone }: Props) {
  const { shown } = useToastLifecycle(INFO_TOAST_MS, onDone);
  return (
    <div
      data-testid="info-toast"
      role="status"
      style={{
        position: 'fixed',
        bottom: 60,
        left: '50%',
        transform: 'translateX(-50%)',
        background: 'var(--bg-3)',
        border: '1px solid var(--border-2)',
        borderRadius: 'var(--radius)',
        boxShadow: '0 8px 24px rgba(0, 0, 0, 0.35)',
        padding: '6px 12px',
        fontSize: 12,
        color: 'var(--text-2)',
        zIndex: 2000,
        opacity: shown ? 1 : 0,
        transition: 'opacity 0.2s',
        pointerEvents: 'none',
      }}
    >
      {message}
    </div>
  );
}
