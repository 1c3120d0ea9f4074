// The strip on the editor when the open file changed on disk while the
// editor held other text (or a save was refused for it): Reload takes the
// disk's text, Overwrite saves the editor's over it, Compare shows the lines
// that differ. A save that failed for another reason shows its error here
// too, so the user sees why the page did not move on.
import type { ChangeObject } from 'diff';
import { useEffect, useState } from 'react';

export interface DiskChangeStripProps {
  // The disk's text when the file changed on disk; null for a plain error.
  disk: string | null;
  editor: string;
  error: string | null;
  comparing: boolean;
  onReload: () => void;
  onOverwrite: () => void;
  onToggleCompare: () => void;
}

const button: React.CSSProperties = {
  fontSize: 11,
  padding: '2px 10px',
  borderRadius: 4,
  border: '1px solid var(--border-2)',
  background: 'var(--bg-2)',
  color: 'var(--text)',
  cursor: 'pointer',
};

export function DiskChangeStrip(p: DiskChangeStripProps) {
  const changed = p.disk !== null;
  return (
    <div data-testid="disk-change-strip" role="alert" style={{ flexShrink: 0 }}>
      <div
        style={{
          display: 'flex',
          alignItems: 'center',
          flexWrap: 'wrap',
          gap: 8,
          padding: '6px 16px',
          fontSize: 12,
          color: 'var(--text)',
          background: 'rgba(229,192,123,0.14)',
          borderBottom: '1px solid rgba(229,192,123,0.45)',
        }}
      >
        <span style={{ color: 'var(--yellow)', fontWeight: 600 }}>{changed ? 'Changed on disk' : 'Not saved'}</span>
        <span style={{ color: 'var(--text-2)', flex: 1, minWidth: 120, overflow: 'hidden', textOverflow: 'ellipsis' }}>
          {changed ? 'Another program changed this file. Your text is kept until you choose.' : p.error}
        </span>
        {changed && (
          <>
            <button type="button" data-testid="disk-reload" style={button} onClick={p.onReload}>
              Reload
            </button>
            <button type="button" data-testid="disk-overwrite" style={button} onClick={p.onOverwrite}>
              Overwrite
            </button>
            <button
              type="button"
              data-testid="disk-compare"
              aria-pressed={p.comparing}
              style={{ ...button, borderColor: p.comparing ? 'var(--accent)' : 'var(--border-2)' }}
              onClick={p.onToggleCompare}
            >
              Compare
            </button>
          </>
        )}
      </div>
      {changed && p.comparing && <LineDiff disk={p.disk ?? ''} editor={p.editor} />}
    </div>
  );
}

// The diff code loads on the first Compare, not with the editor.
function LineDiff({ disk, editor }: { disk: string; editor: string }) {
  const [parts, setParts] = useState<ChangeObject<string>[] | null>(null);
  useEffect(() => {
    let live = true;
    void import('diff').then((m) => {
      if (live) setParts(m.diffLines(disk, editor));
    });
    return () => {
      live = false;
    };
  }, [disk, editor]);
  if (!parts) return null;
  const rows: { kind: 'same' | 'disk' | 'editor'; text: string }[] = [];
  for (const part of parts) {
    const kind = part.added ? 'editor' : part.removed ? 'disk' : 'same';
    const lines = part.value.split('\n');
    if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
    for (const text of lines) rows.push({ kind, text });
  }
  const mark = { same: ' ', disk: '-', editor: '+' } as const;
  const tint = {
    same: 'transparent',
    disk: 'rgba(224,108,117,0.16)',
    editor: 'rgba(152,195,121,0.16)',
  } as const;
  return (
    <div
      data-testid="disk-diff"
      style={{
        maxHeight: 220,
        overflow: 'auto',
        fontFamily: 'var(--font-mono)',
        fontSize: 12,
        background: 'var(--bg-2)',
        borderBottom: '1px solid var(--border)',
      }}
    >
      <div style={{ display: 'flex', gap: 16, padding: '4px 16px', fontSize: 11, color: 'var(--text-3)' }}>
        <span>- on disk</span>
        <span>+ in the editor</span>
      </div>
      {rows.map((r, i) => (
        <div
          key={i}
          data-kind={r.kind}
          style={{ whiteSpace: 'pre-wrap', padding: '0 16px', background: tint[r.kind], color: 'var(--text)' }}
        >
          {mark[r.kind]} {r.text}
        </div>
      ))}
    </div>
  );
}
