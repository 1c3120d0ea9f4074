// Formatting actions of the Markdown toolbar, as transactions on the
// editor's main selection: wrap the selection (or the word "text") in marks,
// prefix the selection's first line, or insert a snippet.
import { EditorSelection, type EditorState, type TransactionSpec } from '@codemirror/state';
import type { GlyphName } from '../components/Glyph';

export type ToolbarAction =
  | { kind: 'wrap'; before: string; after: string }
  | { kind: 'prefix'; prefix: string }
  | { kind: 'insert'; snippet: string };

export interface ToolbarButton {
  label: string;
  // Drawn instead of the label where the label's character is in no bundled
  // font (it would show as an empty box).
  glyph?: GlyphName;
  title: string;
  action: ToolbarAction;
}

const FENCE = '```';
const PLACEHOLDER = 'text';

export const TOOLBAR_BUTTONS: readonly ToolbarButton[] = [
  { label: 'B', title: 'Bold (Cmd+B in editor)', action: { kind: 'wrap', before: '**', after: '**' } },
  { label: 'I', title: 'Italic', action: { kind: 'wrap', before: '*', after: '*' } },
  { label: 'S', title: 'Strikethrough', action: { kind: 'wrap', before: '~~', after: '~~' } },
  { label: '`', title: 'Inline code', action: { kind: 'wrap', before: '`', after: '`' } },
  { label: 'H1', title: 'Heading 1', action: { kind: 'prefix', prefix: '# ' } },
  { label: 'H2', title: 'Heading 2', action: { kind: 'prefix', prefix: '## ' } },
  { label: 'H3', title: 'Heading 3', action: { kind: 'prefix', prefix: '### ' } },
  { label: '\u2014', title: 'Horizontal rule', action: { kind: 'insert', snippet: '\n---\n' } },
  { label: '\u2022', title: 'Bullet list', action: { kind: 'prefix', prefix: '- ' } },
  { label: '1.', title: 'Numbered list', action: { kind: 'prefix', prefix: '1. ' } },
  { label: '\u2610', glyph: 'checkbox', title: 'Checkbox', action: { kind: 'prefix', prefix: '- [ ] ' } },
  { label: '>', title: 'Blockquote', action: { kind: 'prefix', prefix: '> ' } },
  { label: '{ }', title: 'Code block', action: { kind: 'insert', snippet: `\n${FENCE}\n${PLACEHOLDER}\n${FENCE}\n` } },
  { label: '\u{1F517}', glyph: 'link', title: 'Link', action: { kind: 'wrap', before: '[', after: '](url)' } },
];

export const BOLD: ToolbarAction = TOOLBAR_BUTTONS[0].action;

export function toolbarTransaction(state: EditorState, action: ToolbarAction): TransactionSpec {
  const { from, to } = state.selection.main;
  switch (action.kind) {
    case 'wrap': {
      const inner = from === to ? PLACEHOLDER : state.sliceDoc(from, to);
      const start = from + action.before.length;
      return {
        changes: { from, to, insert: action.before + inner + action.after },
        selection: EditorSelection.single(start, start + inner.length),
        scrollIntoView: true,
        userEvent: 'input',
      };
    }
    case 'prefix': {
      const line = state.doc.lineAt(from);
      const { anchor, head } = state.selection.main;
      const shift = action.prefix.length;
      // The selection moves with its text, also when it starts at the line start.
      return {
        changes: { from: line.from, insert: action.prefix },
        selection: EditorSelection.single(anchor + shift, head + shift),
        scrollIntoView: true,
        userEvent: 'input',
      };
    }
    case 'insert': {
      const at = action.snippet.indexOf(PLACEHOLDER);
      const selection =
        at < 0
          ? EditorSelection.cursor(from + action.snippet.length)
          : EditorSelection.single(from + at, from + at + PLACEHOLDER.length);
      return {
        changes: { from, to, insert: action.snippet },
        selection,
        scrollIntoView: true,
        userEvent: 'input',
      };
    }
  }
}
