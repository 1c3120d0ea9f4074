// Rules of the frontmatter panel: which keys lead, which are shown but never
// sent, how a typed field name becomes a key, and the order of the rows.

export const LEADING_KEYS = ['name', 'description'] as const;
export const READ_ONLY_KEYS = ['tool', 'category'] as const;

export function isReadOnlyKey(key: string): boolean {
  return (READ_ONLY_KEYS as readonly string[]).includes(key);
}

// "  Allowed   Tools " -> "allowed_tools".
export function normaliseFieldName(typed: string): string {
  return typed.trim().toLowerCase().replace(/\s+/g, '_');
}

// The map a save sends: every working field except the read-only keys.
export function fieldsToSend(fields: Record<string, string>): Record<string, string> {
  return Object.fromEntries(Object.entries(fields).filter(([k]) => !isReadOnlyKey(k)));
}

export interface MetadataRows {
  // Leading keys present in the fields, in leading order.
  leading: string[];
  // Leading keys shown empty because the file has no frontmatter at all.
  placeholders: string[];
  // Every other editable key, in plain string order.
  others: string[];
}

export function metadataRows(fields: Record<string, string>, hasFrontmatter: boolean): MetadataRows {
  const keys = Object.keys(fields);
  const leading = LEADING_KEYS.filter((k) => keys.includes(k));
  const placeholders = hasFrontmatter ? [] : LEADING_KEYS.filter((k) => !keys.includes(k));
  const others = keys
    .filter((k) => !(LEADING_KEYS as readonly string[]).includes(k) && !isReadOnlyKey(k))
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return { leading, placeholders, others };
}
