// The rows the sidebar's tree shows: the scanned files plus the disabled
// ones (dimmed, in their tool's group), narrowed by the collection, the
// search text and the "Disabled" filter, grouped by tool, and the paths in
// screen order for Shift ranges.
import { useMemo } from 'react';
import { disabledRowSkills } from '../lib/disabledRows';
import { displayOrder, findCollection, groupSkills, visibleSkills } from '../lib/sidebarModel';
import { shownWarnings } from '../lib/warnings';
import type { ValidationWarning } from '../types';
import type { SidebarCollections, SidebarDisabled, SidebarLibrary } from './sidebarProps';

export interface RowsInput {
  library: SidebarLibrary;
  collections: SidebarCollections;
  disabled: SidebarDisabled;
  searchText: string;
  onlyDisabled: boolean;
  collapsedTools: Record<string, boolean>;
  collapsedCats: Record<string, boolean>;
}

export function useSidebarRows({ library, collections, disabled, searchText, onlyDisabled, collapsedTools, collapsedCats }: RowsInput) {
  const { skills, tools, validationWarnings } = library;
  const disabledRows = useMemo(() => disabledRowSkills(disabled.disabledSkills ?? [], skills), [disabled.disabledSkills, skills]);
  const disabledRowPaths = useMemo(() => new Set(disabledRows.map((s) => s.path)), [disabledRows]);
  const showOnlyDisabled = onlyDisabled && disabledRows.length > 0;
  const rows = useMemo(
    () => (showOnlyDisabled ? disabledRows : [...skills, ...disabledRows]),
    [showOnlyDisabled, disabledRows, skills],
  );
  const visible = useMemo(
    () => visibleSkills(rows, collections.collections, collections.activeCollection, searchText),
    [rows, collections.collections, collections.activeCollection, searchText],
  );
  const groups = useMemo(() => groupSkills(visible, tools), [visible, tools]);
  // Worked out once per list, so that memoised rows see the same arrays.
  const warningsByPath = useMemo(() => {
    const m = new Map<string, ValidationWarning[]>();
    for (const s of skills) {
      const w = validationWarnings[s.path];
      if (w && w.length > 0) m.set(s.path, shownWarnings(s, w));
    }
    return m;
  }, [skills, validationWarnings]);
  const shown = useMemo(
    () => displayOrder(groups, collapsedTools, collapsedCats).filter((path) => !disabledRowPaths.has(path)),
    [groups, collapsedTools, collapsedCats, disabledRowPaths],
  );
  const activeCol = findCollection(collections.collections, collections.activeCollection);
  const activeMembers = useMemo(() => new Set(activeCol?.skillPaths ?? []), [activeCol]);
  return { disabledCount: disabledRows.length, disabledRowPaths, showOnlyDisabled, groups, warningsByPath, shown, activeCol, activeMembers };
}
