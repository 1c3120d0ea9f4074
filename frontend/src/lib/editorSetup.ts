// CodeMirror configuration of the skill editor: the extension list in its
// fixed order, the language support chosen by the editor language, and the
// dark and light editor themes.
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { json } from '@codemirror/lang-json';
import { markdown } from '@codemirror/lang-markdown';
import { python } from '@codemirror/lang-python';
import { yaml } from '@codemirror/lang-yaml';
import { bracketMatching, defaultHighlightStyle, foldGutter, syntaxHighlighting } from '@codemirror/language';
import { search, searchKeymap } from '@codemirror/search';
import { Annotation, EditorState, Prec, type Extension } from '@codemirror/state';
import { oneDark } from '@codemirror/theme-one-dark';
import {
  drawSelection,
  EditorView,
  highlightActiveLine,
  highlightActiveLineGutter,
  keymap,
  lineNumbers,
  type ViewUpdate,
} from '@codemirror/view';

// Marks document replacements that come from outside (a reload), which must
// not count as the user's edits.
export const externalChange = Annotation.define<boolean>();

export type EditorLanguageName = 'json' | 'yaml' | 'python' | 'markdown';

// Highlighting follows the editor language; everything without its own
// support (toml, text, shell, ...) is shown as Markdown.
export function highlightLanguage(language: string): EditorLanguageName {
  return language === 'json' || language === 'yaml' || language === 'python' ? language : 'markdown';
}

// The fold gutter's marks drawn as SVG: CodeMirror's own are characters
// ("\u2304", "\u203A") that the bundled fonts lack.
function foldMarker(open: boolean): HTMLElement {
  const span = document.createElement('span');
  span.title = open ? 'Fold line' : 'Unfold line';
  span.style.display = 'inline-flex';
  const d = open ? 'M3.5 6 8 10.5 12.5 6z' : 'M6 3.5 10.5 8 6 12.5z';
  span.innerHTML = `<svg width="9" height="9" viewBox="0 0 16 16" aria-hidden="true"><path d="${d}" fill="currentColor"/></svg>`;
  return span;
}

function languageSupport(language: string): Extension {
  switch (highlightLanguage(language)) {
    case 'json':
      return json();
    case 'yaml':
      return yaml();
    case 'python':
      return python();
    default:
      return markdown();
  }
}

const BASE_THEME = {
  '&': { height: '100%', fontSize: '13px' },
  '.cm-scroller': { overflow: 'auto', fontFamily: 'var(--font-mono)' },
  '.cm-content': { padding: '12px 0', fontFamily: 'var(--font-mono)' },
};

// Selectors match One Dark's own, so that this theme wins where both set a
// property while One Dark still provides the rest.
const SELECTION = '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection';

export const darkEditorTheme = EditorView.theme(
  {
    ...BASE_THEME,
    '&': { ...BASE_THEME['&'], backgroundColor: 'var(--bg)', color: 'var(--text)' },
    '.cm-content': { ...BASE_THEME['.cm-content'], caretColor: 'var(--accent)' },
    '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--accent)' },
    [SELECTION]: { backgroundColor: 'rgba(124,106,240,0.28)' },
    '.cm-activeLine': { backgroundColor: 'rgba(255,255,255,0.02)' },
    '.cm-gutters': {
      backgroundColor: 'var(--bg)',
      color: 'var(--text-3)',
      border: 'none',
      borderRight: '1px solid var(--border)',
    },
    '.cm-activeLineGutter': { backgroundColor: 'rgba(255,255,255,0.02)' },
    '.cm-foldGutter .cm-gutterElement': { color: 'var(--text-3)' },
  },
  { dark: true },
);

export const lightEditorTheme = EditorView.theme(
  {
    ...BASE_THEME,
    '&': { ...BASE_THEME['&'], backgroundColor: '#ffffff', color: '#1a1a2e' },
    '.cm-content': { ...BASE_THEME['.cm-content'], caretColor: '#6c5ce7' },
    '.cm-cursor, .cm-dropCursor': { borderLeftColor: '#6c5ce7' },
    [SELECTION]: { backgroundColor: 'rgba(108,92,231,0.15)' },
    '.cm-activeLine': { backgroundColor: 'rgba(0,0,0,0.03)' },
    '.cm-gutters': {
      backgroundColor: '#f7f7f8',
      color: '#8888a0',
      border: 'none',
      borderRight: '1px solid #d8d9de',
    },
    '.cm-activeLineGutter': { backgroundColor: '#eeeff2' },
    '.cm-foldGutter .cm-gutterElement': { color: '#8888a0' },
  },
  { dark: false },
);

export function editorTheme(theme: 'dark' | 'light'): Extension {
  return theme === 'light' ? lightEditorTheme : [oneDark, Prec.high(darkEditorTheme)];
}

export interface EditorConfig {
  text: string;
  language: string;
  theme: 'dark' | 'light';
  readOnly: boolean;
  onSave: () => void;
  onBold: (view: EditorView) => void;
  // Called for every document change that did not come from outside.
  onUserChange: (text: string) => void;
}

export function editorExtensions(cfg: EditorConfig): Extension[] {
  return [
    keymap.of([
      {
        key: 'Mod-s',
        preventDefault: true,
        run: () => {
          cfg.onSave();
          return true;
        },
      },
      // Inside the editor Mod-b is Bold; stopping the event keeps the
      // window's Mod+b (marketplace) from seeing it.
      {
        key: 'Mod-b',
        preventDefault: true,
        stopPropagation: true,
        run: (view) => {
          if (cfg.readOnly) return true;
          cfg.onBold(view);
          return true;
        },
      },
    ]),
    lineNumbers(),
    [highlightActiveLine(), highlightActiveLineGutter()],
    drawSelection(),
    history(),
    foldGutter({ markerDOM: foldMarker }),
    bracketMatching(),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
    languageSupport(cfg.language),
    search(),
    editorTheme(cfg.theme),
    EditorView.lineWrapping,
    cfg.readOnly ? [EditorState.readOnly.of(true), EditorView.editable.of(false)] : [],
    keymap.of([...defaultKeymap, ...historyKeymap, ...searchKeymap, indentWithTab]),
    EditorView.updateListener.of((u: ViewUpdate) => {
      if (!u.docChanged) return;
      if (u.transactions.some((tr) => tr.annotation(externalChange))) return;
      cfg.onUserChange(u.state.doc.toString());
    }),
  ];
}

export function createEditorState(cfg: EditorConfig): EditorState {
  return EditorState.create({ doc: cfg.text, extensions: editorExtensions(cfg) });
}
