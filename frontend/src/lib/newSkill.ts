// File-name and path rules of the new-skill dialog.

// Every character other than ASCII letters, digits, ".", "_" and "-" becomes
// "-", then lower case; nothing is collapsed or trimmed.
export function slugify(name: string): string {
  return name.replace(/[^A-Za-z0-9._-]/g, '-').toLowerCase();
}

// The name part of a proposed path: the slug of the trimmed name without
// leading or trailing hyphens, so "Code Review " gives "code-review".
export function proposalSlug(name: string): string {
  return slugify(name.trim()).replace(/^-+|-+$/g, '');
}

export function extensionFor(tool: string): string {
  if (tool === 'cursor') return '.mdc';
  if (tool === 'aider') return '.yml';
  return '.md';
}

export function hasTypedName(name: string): boolean {
  return name.trim() !== '';
}

// The file name for a tool: from the typed name, else the tool's default.
export function fileNameFor(name: string, tool: string, defaultFilename: string): string {
  return hasTypedName(name) ? slugify(name) + extensionFor(tool) : defaultFilename;
}

export function buildTargetPath(dir: string, subdir: string, fileName: string): string {
  return subdir ? `${dir}/${subdir}/${fileName}` : `${dir}/${fileName}`;
}

// Replaces only the last "/" segment of a path.
export function replaceFileName(path: string, fileName: string): string {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? fileName : path.slice(0, slash + 1) + fileName;
}

export function createErrorText(err: unknown): string {
  const text = typeof err === 'string' ? err : err instanceof Error ? err.message : '';
  return text || 'Failed to create skill';
}
