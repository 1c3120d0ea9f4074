// How the editor shows its file: the rendered Markdown or the text. Both the
// editor and its header use it, so it lives apart from either.
export type EditorMode = 'preview' | 'edit';
