// Whether the metadata panel is folded. In a cramped window (narrower than
// CRAMPED_WIDTH or lower than CRAMPED_HEIGHT) it folds by itself, so the text
// keeps the room; the user may open it again there, for as long as the
// window stays cramped, without that changing the remembered choice. In a
// roomy window the remembered choice applies (open when there is none).
export const CRAMPED_WIDTH = 1000;
export const CRAMPED_HEIGHT = 700;

export function isCramped(width: number, height: number): boolean {
  return width < CRAMPED_WIDTH || height < CRAMPED_HEIGHT;
}

export interface FoldState {
  // The remembered choice: true folded, false open, null none yet.
  remembered: boolean | null;
  cramped: boolean;
  // Opened by the user while the window is cramped.
  reopened: boolean;
}

export function isFolded(s: FoldState): boolean {
  return s.cramped ? !s.reopened : s.remembered === true;
}

// A click on the header or its button; `remember` is what to store, if any.
export function toggleFold(s: FoldState): { next: FoldState; remember: boolean | null } {
  if (s.cramped) return { next: { ...s, reopened: !s.reopened }, remember: null };
  const folded = !isFolded(s);
  return { next: { ...s, remembered: folded }, remember: folded };
}

// The window changed size: leaving or entering a cramped size ends a reopen.
export function resized(s: FoldState, cramped: boolean): FoldState {
  return cramped === s.cramped ? s : { ...s, cramped, reopened: false };
}
