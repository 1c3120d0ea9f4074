// The sidebar's search text: the tree filters by it at once, the full-text
// search runs once typing pauses.
import { useEffect, useRef, useState } from 'react';

export const SEARCH_DEBOUNCE_MS = 300;

export function useDebouncedSearch(onSearch: (query: string) => void): [string, (text: string) => void] {
  const [text, setText] = useState('');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The handler may change identity between renders; the pending timer must
  // call the current one.
  const onSearchRef = useRef(onSearch);
  onSearchRef.current = onSearch;

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const change = (next: string) => {
    setText(next);
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const query = next.trim();
    if (query !== '') {
      timer.current = setTimeout(() => {
        timer.current = null;
        onSearchRef.current(query);
      }, SEARCH_DEBOUNCE_MS);
    }
  };
  return [text, change];
}
