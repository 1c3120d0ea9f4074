// Text measures and path display of the skill editor: line, character and
// word counts, UTF-8 size, the shortened status-bar path, and the client-side
// reading of a file's frontmatter block.

export interface TextCounts {
  lines: number;
  chars: number;
  words: number;
}

export function countText(text: string): TextCounts {
  return {
    lines: text.split('\n').length,
    chars: text.length,
    words: text.split(/\s+/).filter((w) => w !== '').length,
  };
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

export function shortenPath(path: string): string {
  return path.length > 50 ? `...${path.slice(-47)}` : path;
}

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

const QUOTES = /^["']+|["']+$/g;

// The backend's frontmatter reading: "key: value" lines between an opening
// "---" at the very start and the first later line starting "---". Used to
// keep the record's map in step with text the editor itself saved.
export function parseFrontmatter(content: string): Record<string, string> {
  // A Map first, so that keys such as "__proto__" stay plain entries.
  const fields = new Map<string, string>();
  if (!content.startsWith('---')) return {};
  const rest = content.slice(3);
  const close = rest.indexOf('\n---');
  if (close < 0) return {};
  for (const line of rest.slice(0, close).split('\n')) {
    const colon = line.indexOf(':');
    if (colon < 0) continue;
    const key = line.slice(0, colon).trim();
    fields.set(key, line.slice(colon + 1).trim().replace(QUOTES, ''));
  }
  return Object.fromEntries(fields);
}

// Drops a leading frontmatter block before rendering: the opening "---" line,
// everything up to the next line that begins with "---", those three dashes
// and one line break right after them.
export function stripFrontmatter(text: string): string {
  const open = /^---\r?\n/.exec(text);
  if (!open) return text;
  let pos = open[0].length;
  while (pos <= text.length) {
    if (text.startsWith('---', pos)) {
      let end = pos + 3;
      if (text.startsWith('\r\n', end)) end += 2;
      else if (text[end] === '\n') end += 1;
      return text.slice(end);
    }
    const nl = text.indexOf('\n', pos);
    if (nl < 0) return text;
    pos = nl + 1;
  }
  return text;
}
