// Bottom of the sidebar: "+ New Skill", the peer dot while sync runs, and
// the four view openers.
import type { ReactNode } from 'react';
import { counted } from '../lib/format';
import type { SyncStatus } from '../types';

interface Props {
  syncStatus: SyncStatus | null;
  onNew: () => void;
  onOpenMarketplace: () => void;
  onOpenMCP: () => void;
  onOpenPlugins: () => void;
  onOpenSettings: () => void;
  onOpenSyncSettings: () => void;
}

const svg = {
  width: 15,
  height: 15,
  viewBox: '0 0 24 24',
  fill: 'none',
  stroke: 'currentColor',
  strokeWidth: 1.8,
  strokeLinecap: 'round' as const,
  strokeLinejoin: 'round' as const,
};

const ICONS: Record<string, ReactNode> = {
  bag: (
    <svg {...svg}>
      <path d="M5 8h14l-1 12H6L5 8z" />
      <path d="M9 8V6a3 3 0 0 1 6 0v2" />
    </svg>
  ),
  servers: (
    <svg {...svg}>
      <rect x="4" y="4" width="16" height="7" rx="1.5" />
      <rect x="4" y="13" width="16" height="7" rx="1.5" />
      <circle cx="8" cy="7.5" r="0.8" fill="currentColor" />
      <circle cx="8" cy="16.5" r="0.8" fill="currentColor" />
    </svg>
  ),
  wrench: (
    <svg {...svg}>
      <path d="M14.5 5.5a4 4 0 0 0-5.2 5.2L4 16v4h4l5.3-5.3a4 4 0 0 0 5.2-5.2l-2.5 2.5-2.5-.5-.5-2.5 2.5-2.5z" />
    </svg>
  ),
  gear: (
    <svg {...svg}>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2v3M12 19v3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M2 12h3M19 12h3M4.9 19.1 7 17M17 7l2.1-2.1" />
    </svg>
  ),
};

const iconButton = {
  flex: 1,
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
  height: 28,
  background: 'none',
  border: '1px solid var(--border)',
  borderRadius: 'var(--radius)',
  color: 'var(--text-2)',
  cursor: 'pointer',
} as const;

export function SidebarFooter(p: Props) {
  const running = p.syncStatus?.running === true;
  const peers = Number(p.syncStatus?.connectedPeers ?? 0);
  return (
    <div style={{ borderTop: '1px solid var(--border)', padding: 8, display: 'flex', flexDirection: 'column', gap: 8 }}>
      <button
        data-testid="new-skill-button"
        onClick={p.onNew}
        style={{
          width: '100%',
          background: 'var(--accent)',
          color: '#fff',
          border: 'none',
          borderRadius: 'var(--radius)',
          padding: '6px 0',
          fontSize: 12,
          fontWeight: 600,
          cursor: 'pointer',
          fontFamily: 'inherit',
        }}
      >
        + New Skill
      </button>
      <div style={{ display: 'flex', gap: 6, alignItems: 'center' }}>
        {running && (
          <button
            data-testid="peer-dot"
            title={peers > 0 ? `Connected to ${counted(peers, 'peer')}` : 'No peers connected'}
            aria-label="Sync settings"
            onClick={p.onOpenSyncSettings}
            style={{
              width: 20,
              height: 28,
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
              background: 'none',
              border: 'none',
              padding: 0,
              cursor: 'pointer',
            }}
          >
            <span
              style={{
                width: 7,
                height: 7,
                borderRadius: 4,
                background: peers > 0 ? 'var(--green)' : 'var(--text-3)',
              }}
            />
          </button>
        )}
        <button data-testid="open-marketplace" title="Marketplace" aria-label="Marketplace" style={iconButton} onClick={p.onOpenMarketplace}>
          {ICONS.bag}
        </button>
        <button data-testid="open-mcp" title="MCP Servers" aria-label="MCP Servers" style={iconButton} onClick={p.onOpenMCP}>
          {ICONS.servers}
        </button>
        <button data-testid="open-plugins" title="Plugins" aria-label="Plugins" style={iconButton} onClick={p.onOpenPlugins}>
          {ICONS.wrench}
        </button>
        <button data-testid="open-settings" title="Settings" aria-label="Settings" style={iconButton} onClick={p.onOpenSettings}>
          {ICONS.gear}
        </button>
      </div>
    </div>
  );
}
