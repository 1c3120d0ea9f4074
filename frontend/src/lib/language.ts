// Language of a file from its name, for the status-bar label and for
// deciding whether a file has a rendered preview (Markdown only). The
// extension is taken from the last "." of the whole path.

export type DetectedLanguage =
  | 'json'
  | 'yaml'
  | 'toml'
  | 'markdown'
  | 'python'
  | 'shell'
  | 'javascript'
  | 'typescript'
  | 'go'
  | 'ruby'
  | 'rust'
  | 'text';

const BY_EXTENSION: Record<string, DetectedLanguage> = {
  '.json': 'json',
  '.yaml': 'yaml',
  '.yml': 'yaml',
  '.toml': 'toml',
  '.md': 'markdown',
  '.markdown': 'markdown',
  '.mdc': 'markdown',
  '.mdx': 'markdown',
  '.py': 'python',
  '.sh': 'shell',
  '.bash': 'shell',
  '.zsh': 'shell',
  '.js': 'javascript',
  '.mjs': 'javascript',
  '.ts': 'typescript',
  '.go': 'go',
  '.rb': 'ruby',
  '.rs': 'rust',
};

const PLAIN_TEXT_NAMES = new Set(['.cursorrules', '.cursorignore', '.windsurfrules']);

const LABELS: Record<DetectedLanguage, string> = {
  json: 'JSON',
  yaml: 'YAML',
  toml: 'TOML',
  markdown: 'Markdown',
  python: 'Python',
  shell: 'Shell',
  javascript: 'JavaScript',
  typescript: 'TypeScript',
  go: 'Go',
  ruby: 'Ruby',
  rust: 'Rust',
  text: 'Text',
};

export function detectLanguage(path: string): DetectedLanguage {
  const dot = path.lastIndexOf('.');
  const ext = dot < 0 ? '' : path.slice(dot).toLowerCase();
  const known = BY_EXTENSION[ext];
  if (known) return known;
  const name = path.slice(path.lastIndexOf('/') + 1).toLowerCase();
  if (PLAIN_TEXT_NAMES.has(name)) return 'text';
  // Only Markdown files have a rendered preview: code and any other file
  // open as text in the editor (a script rendered as Markdown turns
  // "__name__" bold).
  return 'text';
}

export function languageLabel(path: string): string {
  return LABELS[detectLanguage(path)];
}

export function isMarkdownPath(path: string): boolean {
  return detectLanguage(path) === 'markdown';
}
