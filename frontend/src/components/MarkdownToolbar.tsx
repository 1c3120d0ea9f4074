// Row of Markdown formatting buttons above the editor; each applies its
// action to the editor's main selection and gives the focus back.
import type { EditorView } from '@codemirror/view';
import { TOOLBAR_BUTTONS, toolbarTransaction } from '../lib/editorActions';
import '../styles/editor.css';
import { Glyph } from './Glyph';

export interface MarkdownToolbarProps {
  // The live editor, or null while none exists.
  getView: () => EditorView | null;
}

export function MarkdownToolbar({ getView }: MarkdownToolbarProps) {
  return (
    <div data-testid="markdown-toolbar" className="qb-md-toolbar">
      {TOOLBAR_BUTTONS.map((b) => (
        <button
          key={b.title}
          data-testid="toolbar-button"
          title={b.title}
          className="qb-md-toolbar-button"
          // Keeps the editor's selection while clicking.
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => {
            const view = getView();
            if (!view) return;
            view.dispatch(toolbarTransaction(view.state, b.action));
            view.focus();
          }}
        >
          {b.glyph ? <Glyph name={b.glyph} size={13} /> : b.label}
        </button>
      ))}
    </div>
  );
}
