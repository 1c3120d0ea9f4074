// Pure helpers of the sync conflict review: which entry is shown, its file
// name, the shortened text previews, the line diff of the two versions and
// where the dialog goes after a resolution.
import { diffLines } from 'diff';

const PREVIEW_CHARS = 500;

// The stored index, or the last entry when the list has shrunk below it;
// -1 for an empty list.
export function shownIndex(index: number, length: number): number {
  if (length <= 0) return -1;
  return Math.min(Math.max(index, 0), length - 1);
}

// Last "/" segment of a "~"-form path, or the whole path when that is empty.
export function conflictFileName(path: string): string {
  const seg = path.slice(path.lastIndexOf('/') + 1);
  return seg === '' ? path : seg;
}

// "(empty)" for no text, the text itself up to 500 characters, else its
// first 500 characters, a line break and "… (truncated)". Characters are
// code points, so a cut never splits a surrogate pair.
export function previewText(text: string | null | undefined): string {
  if (!text) return '(empty)';
  let count = 0;
  let i = 0;
  while (i < text.length) {
    if (count === PREVIEW_CHARS) return text.slice(0, i) + '\n\u2026 (truncated)';
    const cp = text.codePointAt(i)!;
    i += cp > 0xffff ? 2 : 1;
    count++;
  }
  return text;
}

export type AfterResolve = { close: true } | { close: false; index: number };

// Next dialog state once a resolution ended, from the list as it was when
// the button was pressed: the last conflict closes the dialog; resolving
// the final entry steps back one; otherwise the index stays, so the next
// conflict slides into place when the reloaded list arrives.
export function afterResolve(index: number, lengthAtPress: number): AfterResolve {
  if (lengthAtPress <= 1) return { close: true };
  const shown = shownIndex(index, lengthAtPress);
  if (shown === lengthAtPress - 1) return { close: false, index: Math.max(0, shown - 1) };
  return { close: false, index: shown };
}

export interface DiffLine {
  kind: 'same' | 'removed' | 'added';
  text: string;
}

// Line by line, local to remote: "removed" lines are only in the local
// version, "added" lines only in the remote one.
export function lineDiff(local: string | null | undefined, remote: string | null | undefined): DiffLine[] {
  const out: DiffLine[] = [];
  for (const part of diffLines(local ?? '', remote ?? '')) {
    const kind = part.added ? 'added' : part.removed ? 'removed' : 'same';
    const lines = part.value.split('\n');
    if (lines[lines.length - 1] === '') lines.pop();
    for (const text of lines) out.push({ kind, text });
  }
  return out;
}
