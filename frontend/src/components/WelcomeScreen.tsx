// Shown in the main pane when no skill is selected, no view is open and the
// list is not loading.
import { Glyph } from './Glyph';

interface Props {
  onAddDirectory: () => void;
  onOpenMarketplace: () => void;
  onOpenSettings: () => void;
}

const button = {
  width: 240,
  textAlign: 'left',
  background: 'var(--bg-3)',
  border: '1px solid var(--border)',
  borderRadius: 'var(--radius)',
  color: 'var(--text)',
  padding: '8px 12px',
  fontSize: 13,
  cursor: 'pointer',
  fontFamily: 'inherit',
} as const;

const keycap = {
  fontFamily: 'var(--font-mono)',
  fontSize: 10,
  border: '1px solid var(--border-2)',
  borderRadius: 3,
  padding: '1px 4px',
  color: 'var(--text-2)',
} as const;

const SEP = ' \u00A0 ';

export function WelcomeScreen({ onAddDirectory, onOpenMarketplace, onOpenSettings }: Props) {
  return (
    <div
      data-testid="welcome-screen"
      style={{
        height: '100%',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 12,
        padding: 24,
        textAlign: 'center',
      }}
    >
      <div style={{ opacity: 0.3, lineHeight: 1 }}>
        <Glyph name="hexagon" size={48} style={{ strokeWidth: 1 }} />
      </div>
      <div style={{ fontSize: 18, fontWeight: 600 }}>Welcome to Quill Bay</div>
      <div style={{ fontSize: 13, color: 'var(--text-2)' }}>
        Manage your AI agent skills, rules, and configurations in one place.
      </div>
      <div style={{ display: 'flex', flexDirection: 'column', gap: 8, marginTop: 8 }}>
        <button data-testid="welcome-add-directory" style={button} onClick={onAddDirectory}>
          <Glyph name="add" style={{ marginRight: 6 }} />
          Add a project directory
        </button>
        <button data-testid="welcome-marketplace" style={button} onClick={onOpenMarketplace}>
          <Glyph name="diamond" style={{ marginRight: 6 }} />
          Browse marketplace
        </button>
        <button data-testid="welcome-settings" style={button} onClick={onOpenSettings}>
          <Glyph name="config" style={{ marginRight: 6 }} />
          Open settings
        </button>
      </div>
      <div style={{ fontSize: 12, color: 'var(--text-3)', marginTop: 8 }}>
        Quill Bay automatically scans:
        <br />
        <span style={{ fontFamily: 'var(--font-mono)' }}>
          {['~/.claude/', '~/.cursor/', '~/.gemini/'].join(SEP)}
          <br />
          {['~/.kiro/', '~/.amp/', '~/.codex/'].join(SEP)}
        </span>
      </div>
      <div style={{ display: 'flex', gap: 16, fontSize: 12, color: 'var(--text-3)' }}>
        <span>
          <span style={keycap}>Ctrl+N</span> New skill
        </span>
        <span>
          <span style={keycap}>Ctrl+R</span> Refresh
        </span>
      </div>
    </div>
  );
}
