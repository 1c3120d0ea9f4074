// Modal review of stored sync conflicts: the local and the remote text side
// by side and three resolutions. It closes only through its close button
// or after the last conflict was resolved; the overlay and Escape do not
// close it.
import { useEffect, useRef, useState } from 'react';
import { afterResolve, conflictFileName, lineDiff, previewText, shownIndex } from '../lib/conflicts';
import type { SyncConflict } from '../types';
import '../styles/views.css';
import { Glyph } from './Glyph';

export interface ConflictResolverProps {
  conflicts: SyncConflict[];
  onResolve: (path: string, resolution: string) => Promise<void>;
  onClose: () => void;
}

const RESOLUTIONS = [
  { value: 'keep-local', label: 'Keep Local', testId: 'conflict-keep-local', className: '' },
  { value: 'keep-remote', label: 'Keep Remote', testId: 'conflict-keep-remote', className: '' },
  { value: 'keep-both', label: 'Keep Both', testId: 'conflict-keep-both', className: 'qb-cr-both' },
] as const;

export function ConflictResolver({ conflicts, onResolve, onClose }: ConflictResolverProps) {
  const [index, setIndex] = useState(0);
  const [resolving, setResolving] = useState(false);
  const [view, setView] = useState<'changes' | 'texts'>('changes');
  const panelRef = useRef<HTMLDivElement>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    panelRef.current?.focus();
    return () => {
      live.current = false;
    };
  }, []);

  const shown = shownIndex(index, conflicts.length);
  if (shown < 0) return null;
  const conflict = conflicts[shown];
  const name = conflictFileName(conflict.path);

  async function resolve(resolution: string): Promise<void> {
    const lengthAtPress = conflicts.length;
    setResolving(true);
    try {
      await onResolve(conflict.path, resolution);
    } catch {
      // The conflict stays in the list the next reload returns.
    }
    const next = afterResolve(shown, lengthAtPress);
    // Closing also clears the shell's open flag when the emptied list has
    // already unmounted the dialog.
    if (next.close) onClose();
    if (!live.current) return;
    setResolving(false);
    if (!next.close) setIndex(next.index);
  }

  return (
    <div
      className="qb-cr-overlay"
      data-testid="conflict-overlay"
      onMouseDown={(e) => {
        // Keeps focus in the dialog, where Escape is held back.
        if (e.target === e.currentTarget) e.preventDefault();
      }}
    >
      <div
        ref={panelRef}
        className="qb-cr-panel"
        role="dialog"
        aria-modal="true"
        aria-label={`Sync Conflict: ${name}`}
        tabIndex={-1}
        data-testid="conflict-resolver"
        onKeyDown={(e) => {
          // The window's Escape shortcut must not act behind the dialog.
          if (e.key === 'Escape') e.stopPropagation();
        }}
      >
        <div className="qb-cr-head">
          <span className="qb-cr-title" data-testid="conflict-title">
            Sync Conflict: {name}
          </span>
          <button className="qb-cr-close" aria-label="Close" title="Close" data-testid="conflict-resolver-close" onClick={onClose}>
            <Glyph name="close" size={10} />
          </button>
        </div>
        {conflicts.length > 1 && (
          <div className="qb-cr-tabs">
            {conflicts.map((c, i) => (
              <button
                key={`${c.path}\u0000${i}`}
                className="qb-cr-tab"
                data-testid="conflict-tab"
                data-index={i}
                data-active={i === shown}
                onClick={() => setIndex(i)}
              >
                {conflictFileName(c.path)}
              </button>
            ))}
          </div>
        )}
        <div className="qb-cr-path" data-testid="conflict-path">
          {conflict.path}
        </div>
        <div className="qb-cr-views" role="tablist">
          {(['changes', 'texts'] as const).map((v) => (
            <button
              key={v}
              role="tab"
              aria-selected={view === v}
              className="qb-cr-tab"
              data-testid={`conflict-view-${v}`}
              data-active={view === v}
              onClick={() => setView(v)}
            >
              {v === 'changes' ? 'Changes' : 'Both versions'}
            </button>
          ))}
        </div>
        {view === 'changes' ? (
          <div className="qb-cr-panes">
            <div className="qb-cr-pane">
              <div className="qb-cr-pane-head">
                <span className="qb-cr-removed">- local</span> <span className="qb-cr-added">+ remote</span>
              </div>
              <pre data-testid="conflict-diff" className="qb-cr-diff">
                {lineDiff(conflict.localContent, conflict.remoteContent).map((l, i) => (
                  <div key={i} data-kind={l.kind} className={`qb-cr-line qb-cr-${l.kind}`}>
                    {l.kind === 'added' ? '+ ' : l.kind === 'removed' ? '- ' : '  '}
                    {l.text}
                  </div>
                ))}
              </pre>
            </div>
          </div>
        ) : (
          <div className="qb-cr-panes">
            <div className="qb-cr-pane">
              <div className="qb-cr-pane-head">Local version</div>
              <pre data-testid="conflict-local">{previewText(conflict.localContent)}</pre>
            </div>
            <div className="qb-cr-pane">
              <div className="qb-cr-pane-head">Remote version</div>
              <pre data-testid="conflict-remote">{previewText(conflict.remoteContent)}</pre>
            </div>
          </div>
        )}
        <div className="qb-cr-actions">
          {RESOLUTIONS.map((r) => (
            <button
              key={r.value}
              className={r.className}
              data-testid={r.testId}
              disabled={resolving}
              onClick={() => void resolve(r.value)}
            >
              {r.label}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
