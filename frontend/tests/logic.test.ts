import { describe, expect, it } from 'vitest';
import { LoadOrder } from '../src/lib/loadOrder';
import { rangeSelection, toggleSelection } from '../src/lib/selection';
import { shortcutFor } from '../src/lib/shortcuts';

describe('LoadOrder', () => {
  it('drops an older answer that arrives after a newer one was applied', () => {
    const o = new LoadOrder();
    const first = o.begin('skills');
    const second = o.begin('skills');
    expect(o.accept('skills', second)).toBe(true);
    expect(o.accept('skills', first)).toBe(false);
  });

  it('applies answers that arrive in start order', () => {
    const o = new LoadOrder();
    const first = o.begin('skills');
    const second = o.begin('skills');
    expect(o.accept('skills', first)).toBe(true);
    expect(o.accept('skills', second)).toBe(true);
  });

  it('keeps kinds apart', () => {
    const o = new LoadOrder();
    const a = o.begin('skills');
    const b = o.begin('recent');
    const a2 = o.begin('skills');
    expect(o.accept('skills', a2)).toBe(true);
    expect(o.accept('recent', b)).toBe(true);
    expect(o.accept('skills', a)).toBe(false);
  });
});

describe('shortcutFor', () => {
  const k = (key: string, mods: { ctrl?: boolean; meta?: boolean } = {}) => ({
    key,
    ctrlKey: !!mods.ctrl,
    metaKey: !!mods.meta,
  });
  it.each([
    [k('r', { ctrl: true }), 'refresh'],
    [k('r', { meta: true }), 'refresh'],
    [k('n', { ctrl: true }), 'new'],
    [k(',', { ctrl: true }), 'settings'],
    [k('m', { meta: true }), 'mcp'],
    [k('b', { ctrl: true }), 'marketplace'],
    [k('p', { ctrl: true }), 'plugins'],
    [k('Escape'), 'escape'],
    [k('R', { ctrl: true }), null],
    [k('r'), null],
    [k('x', { ctrl: true }), null],
    [k('s', { ctrl: true }), null],
  ])('%o -> %s', (e, want) => {
    expect(shortcutFor(e)).toBe(want);
  });
});

describe('selection', () => {
  const skills = ['/a', '/b', '/c', '/d', '/e'].map((path) => ({ path }));

  it('toggles a path in and out, keeping insertion order', () => {
    let s = toggleSelection(new Set(), '/c');
    s = toggleSelection(s, '/a');
    expect([...s]).toEqual(['/c', '/a']);
    s = toggleSelection(s, '/c');
    expect([...s]).toEqual(['/a']);
  });

  it('without an anchor selects just the clicked path and anchors it', () => {
    const r = rangeSelection(skills, null, '/c', new Set(['/a']));
    expect([...r.selected]).toEqual(['/c']);
    expect(r.anchor).toBe('/c');
  });

  it('with an anchor that is no longer listed starts afresh', () => {
    const r = rangeSelection(skills, '/gone', '/b', new Set());
    expect([...r.selected]).toEqual(['/b']);
    expect(r.anchor).toBe('/b');
  });

  it('adds the range in load order to the existing selection, both directions', () => {
    const down = rangeSelection(skills, '/b', '/d', new Set(['/e']));
    expect([...down.selected].sort()).toEqual(['/b', '/c', '/d', '/e']);
    expect(down.anchor).toBe('/b');
    const up = rangeSelection(skills, '/d', '/a', new Set());
    expect([...up.selected].sort()).toEqual(['/a', '/b', '/c', '/d']);
    expect(up.anchor).toBe('/d');
  });
});
