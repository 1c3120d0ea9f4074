import { describe, expect, it } from 'vitest';
import { keepIfSame, keepListIfSame, sameData } from '../src/lib/sameData';

describe('sameData', () => {
  const cases: [string, unknown, unknown, boolean][] = [
    ['equal primitives', 'a', 'a', true],
    ['different strings', 'a', 'b', false],
    ['number and its string', 1, '1', false],
    ['null and empty object', null, {}, false],
    ['empty array and empty object', [], {}, false],
    ['equal nested records', { a: [1, { b: 'x' }], c: null }, { c: null, a: [1, { b: 'x' }] }, true],
    ['a nested value differs', { a: [1, { b: 'x' }] }, { a: [1, { b: 'y' }] }, false],
    ['arrays of other lengths', [1, 2], [1, 2, 3], false],
    ['same order matters in arrays', [1, 2], [2, 1], false],
    ['a key missing on one side', { a: 1, b: undefined }, { a: 1, c: undefined }, false],
    ['one more key', { a: 1 }, { a: 1, b: 2 }, false],
    ['NaN equals NaN', NaN, NaN, true],
  ];
  it.each(cases)('%s', (_name, a, b, same) => {
    expect(sameData(a, b)).toBe(same);
    expect(sameData(b, a)).toBe(same);
  });

  it('keepIfSame keeps the current value for the same data and takes the new one otherwise', () => {
    const cur = [{ path: '/a', version: '1' }];
    expect(keepIfSame([{ path: '/a', version: '1' }])(cur)).toBe(cur);
    const next = [{ path: '/a', version: '2' }];
    expect(keepIfSame(next)(cur)).toBe(next);
    expect(keepIfSame(next)(null)).toBe(next);
  });
});

describe('keepListIfSame', () => {
  const rec = (id: string, version: string) => ({ id, path: '/a', version, tools: ['claude-code'] });
  it('keeps the list when only the per-scan IDs differ', () => {
    const cur = [rec('id-1', 'v1')];
    expect(keepListIfSame([rec('id-2', 'v1')])(cur)).toBe(cur);
  });
  it.each([
    ['a field differs', [rec('id-2', 'v2')]],
    ['a record more', [rec('id-2', 'v1'), rec('id-3', 'v1')]],
    ['a key more', [{ ...rec('id-2', 'v1'), conflictOf: '/b' }]],
  ])('takes the new list when %s', (_name, next) => {
    const cur = [rec('id-1', 'v1')];
    expect(keepListIfSame(next as ReturnType<typeof rec>[])(cur)).toBe(next);
  });
});
