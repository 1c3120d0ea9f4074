// Catches render errors below it, logs them and offers "Reload", which
// mounts the children afresh (the page itself is not reloaded).
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { Glyph } from './Glyph';

interface Props {
  children: ReactNode;
}

interface State {
  error: Error | null;
  generation: number;
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, generation: 0 };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('Quill Bay error boundary caught:', error, info.componentStack);
  }

  private reload = (): void => {
    this.setState((s) => ({ error: null, generation: s.generation + 1 }));
  };

  render(): ReactNode {
    const { error, generation } = this.state;
    if (!error) return <div key={generation} style={{ height: '100%' }}>{this.props.children}</div>;
    return (
      <div
        data-testid="error-boundary"
        style={{
          height: '100%',
          display: 'flex',
          flexDirection: 'column',
          alignItems: 'center',
          justifyContent: 'center',
          gap: 12,
          background: 'var(--bg)',
        }}
      >
        <div style={{ opacity: 0.4 }}>
          <Glyph name="warning" size={32} />
        </div>
        <div style={{ fontSize: 15, fontWeight: 600 }}>Something went wrong</div>
        <div
          style={{
            fontFamily: 'var(--font-mono)',
            fontSize: 12,
            maxWidth: 400,
            wordBreak: 'break-word',
            color: 'var(--text-2)',
            textAlign: 'center',
          }}
        >
          {error.message || 'Unknown error'}
        </div>
        <button data-testid="error-reload" onClick={this.reload} style={accentButton}>
          Reload
        </button>
      </div>
    );
  }
}

const accentButton = {
  background: 'var(--accent)',
  color: '#fff',
  border: 'none',
  borderRadius: 'var(--radius)',
  padding: '6px 16px',
  fontSize: 13,
  fontWeight: 600,
  cursor: 'pointer',
  fontFamily: 'inherit',
} as const;
