// The multi-selection of tree rows (Ctrl/Meta toggles, Shift takes a range
// from the anchor). The anchor follows the open file while it is listed.
import { useEffect, useRef, useState } from 'react';
import { rangeSelection, toggleSelection } from '../lib/selection';
import type { Skill } from '../types';
import { useStable, withAdded, withRemoved } from './shared';

export interface SelectionActions {
  onToggleSelect(path: string): void;
  // `shown`: the paths of the rows on screen in display order; the range is
  // taken there, so it never reaches rows the user cannot see.
  onRangeSelect(path: string, shown?: readonly string[]): void;
  onClearSelection(): void;
  // A renamed file keeps its place in the selection.
  renameSelected(from: string, to: string): void;
  selectedNow(): Set<string>;
}

export interface SelectionSlice extends SelectionActions {
  selectedPaths: Set<string>;
}

export function useSelection(skills: Skill[], activePath: string | null): SelectionSlice {
  const [selectedPaths, setSelectedPaths] = useState<Set<string>>(() => new Set());
  const [rangeAnchor, setRangeAnchor] = useState<string | null>(null);
  const latest = useRef({ skills, selectedPaths, rangeAnchor });
  latest.current = { skills, selectedPaths, rangeAnchor };

  useEffect(() => {
    if (activePath !== null && skills.some((s) => s.path === activePath)) setRangeAnchor(activePath);
  }, [activePath, skills]);

  const actions = useStable<SelectionActions>(() => ({
    onToggleSelect: (path) => setSelectedPaths((cur) => toggleSelection(cur, path)),
    onRangeSelect(path, shown) {
      const { skills: list, rangeAnchor: anchor, selectedPaths: sel } = latest.current;
      const r = rangeSelection(shown ? shown.map((p) => ({ path: p })) : list, anchor, path, sel);
      setSelectedPaths(r.selected);
      setRangeAnchor(r.anchor);
      // Keep the mirror current for a second click before the next render.
      latest.current = { ...latest.current, selectedPaths: r.selected, rangeAnchor: r.anchor };
    },
    onClearSelection: () => setSelectedPaths(new Set()),
    renameSelected: (from, to) => setSelectedPaths((cur) => (cur.has(from) ? withAdded(withRemoved(cur, from), to) : cur)),
    selectedNow: () => latest.current.selectedPaths,
  }));
  return { selectedPaths, ...actions };
}
