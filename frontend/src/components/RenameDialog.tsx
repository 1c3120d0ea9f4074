// Renaming a file of the tree (F2 or the row menu): a small dialog with the
// current name, its stem selected. Enter renames, Escape or a click beside
// the panel cancels; a refusal (the name is taken, say) stays in the dialog.
import { useEffect, useRef, useState } from 'react';
import { renameProblem, renameStart } from '../lib/rename';
import { dialogButton, dialogInput } from './dialogStyles';

export interface RenameDialogProps {
  path: string;
  onClose: () => void;
  // Resolves once renamed; rejects with the reason shown to the user.
  onRename: (path: string, newName: string) => Promise<void>;
}

function errorText(err: unknown): string {
  const s = err instanceof Error ? err.message : String(err);
  return s.startsWith('file already exists: ') ? `${s.slice('file already exists: '.length)} already exists` : s;
}

export function RenameDialog({ path, onClose, onRename }: RenameDialogProps) {
  const start = renameStart(path);
  const [name, setName] = useState(start.name);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const el = field.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(0, start.selectEnd);
    // Only on opening: the selection is the user's afterwards.
  }, []);

  const commit = async (): Promise<void> => {
    if (busy) return;
    if (name === start.name) {
      onClose();
      return;
    }
    const problem = renameProblem(name);
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    try {
      await onRename(path, name);
      onClose();
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  return (
    <div
      data-testid="rename-dialog"
      role="dialog"
      aria-label={start.folder ? 'Rename skill folder' : 'Rename file'}
      className="qb-dialog-overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <form
        className="qb-dialog-panel"
        style={{ width: 420, gap: 12 }}
        onSubmit={(e) => {
          e.preventDefault();
          void commit();
        }}
      >
        <label htmlFor="qb-rename" style={{ fontSize: 14, fontWeight: 600 }}>
          {start.folder ? 'Rename skill folder' : 'Rename file'}
        </label>
        <input
          id="qb-rename"
          ref={field}
          data-testid="rename-input"
          value={name}
          spellCheck={false}
          aria-invalid={error !== '' || undefined}
          aria-describedby={error ? 'qb-rename-error' : undefined}
          onChange={(e) => {
            setName(e.target.value);
            setError('');
          }}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.preventDefault();
              e.stopPropagation();
              onClose();
            }
          }}
          style={dialogInput}
        />
        {error && (
          <div id="qb-rename-error" data-testid="rename-error" role="alert" style={{ fontSize: 12, color: 'var(--red)' }}>
            {error}
          </div>
        )}
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
          <button type="button" data-testid="rename-cancel" onClick={onClose} style={dialogButton}>
            Cancel
          </button>
          <button
            type="submit"
            data-testid="rename-commit"
            disabled={busy}
            style={{ ...dialogButton, background: 'var(--accent)', borderColor: 'var(--accent)', color: '#fff' }}
          >
            Rename
          </button>
        </div>
      </form>
    </div>
  );
}
