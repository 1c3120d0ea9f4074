// Full-text search results of the sidebar's query; a failed search shows
// none, and an answer to an older query never replaces a newer one.
import { useState } from 'react';
import { api } from '../bridge';
import type { LoadOrder } from '../lib/loadOrder';
import type { SearchResult } from '../types';
import { useStable } from './shared';

export interface SearchActions {
  onSearchSkills(query: string): Promise<void>;
}

export interface SearchSlice extends SearchActions {
  searchResults: SearchResult[];
}

export function useSearch(order: LoadOrder): SearchSlice {
  const [searchResults, setSearchResults] = useState<SearchResult[]>([]);
  const actions = useStable<SearchActions>(() => ({
    async onSearchSkills(query) {
      const ticket = order.begin('search');
      let results: SearchResult[] = [];
      try {
        results = (await api.SearchSkills(query)) ?? [];
      } catch {
        // a failure empties the results
      }
      if (order.accept('search', ticket)) setSearchResults(results);
    },
  }));
  return { searchResults, ...actions };
}
