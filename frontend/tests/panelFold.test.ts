// The metadata panel folds by itself in a cramped window and otherwise
// follows the remembered choice.
import { describe, expect, it } from 'vitest';
import { isCramped, isFolded, resized, toggleFold, type FoldState } from '../src/lib/panelFold';

const state = (remembered: boolean | null, cramped: boolean, reopened = false): FoldState => ({ remembered, cramped, reopened });

describe('metadata panel folding', () => {
  it.each([
    [900, 600, true],
    [999, 800, true],
    [1200, 699, true],
    [1000, 700, false],
    [1200, 800, false],
  ])('%ix%i cramped: %s', (w, h, want) => {
    expect(isCramped(w, h)).toBe(want);
  });

  it.each([
    ['roomy, nothing remembered: open', state(null, false), false],
    ['roomy, remembered open', state(false, false), false],
    ['roomy, remembered folded', state(true, false), true],
    ['cramped, remembered open: folded anyway', state(false, true), true],
    ['cramped, reopened by the user', state(false, true, true), false],
  ])('%s', (_n, s, folded) => {
    expect(isFolded(s)).toBe(folded);
  });

  it('a click in a cramped window opens it without touching the remembered choice', () => {
    const { next, remember } = toggleFold(state(true, true));
    expect([isFolded(next), remember, next.remembered]).toEqual([false, null, true]);
    const again = toggleFold(next);
    expect([isFolded(again.next), again.remember]).toEqual([true, null]);
  });

  it('a click in a roomy window is remembered', () => {
    const { next, remember } = toggleFold(state(null, false));
    expect([isFolded(next), remember]).toEqual([true, true]);
    expect(toggleFold(next).remember).toBe(false);
  });

  it('growing the window brings back the remembered choice; shrinking it folds again', () => {
    const reopened = state(true, true, true);
    expect(isFolded(resized(reopened, false))).toBe(true);
    const open = resized(state(false, true, true), false);
    expect(isFolded(open)).toBe(false);
    expect(isFolded(resized(open, true))).toBe(true);
    expect(resized(reopened, true)).toBe(reopened);
  });
});
