// Main-pane view of the marketplace. This version only frames the view;
// the full browser replaces it.
import type { ToolMeta } from '../types';
import { Panel } from './Panel';

export interface MarketplaceViewProps {
  tools: ToolMeta[];
  onClose: () => void;
  onInstalled: () => void;
}

export function MarketplaceView({ onClose }: MarketplaceViewProps) {
  return <Panel testId="marketplace-view" title={<span><span style={{ color: 'var(--accent)' }}>{'\u25C7'}</span> Marketplace</span>} onClose={onClose} />;
}
