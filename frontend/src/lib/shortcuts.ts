// Window-wide keyboard shortcuts. "Mod" is Ctrl or Meta; keys are compared
// as typed, so Shift+Mod+R ("R") is left alone.

export type ShortcutAction = 'refresh' | 'new' | 'settings' | 'mcp' | 'marketplace' | 'plugins' | 'escape';

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
}

const MOD_KEYS: Record<string, ShortcutAction> = {
  r: 'refresh',
  n: 'new',
  ',': 'settings',
  m: 'mcp',
  b: 'marketplace',
  p: 'plugins',
};

export function shortcutFor(e: KeyLike): ShortcutAction | null {
  if (e.key === 'Escape') return 'escape';
  if (!e.ctrlKey && !e.metaKey) return null;
  return MOD_KEYS[e.key] ?? null;
}
