// Frontmatter editor above a Markdown skill's text: one field per key that
// saves itself on leaving it, removal and addition of keys, and the
// read-only tool and category line taken from the skill record. At most one
// save is in flight; the backend rewrites the file's block.
import { useEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from 'react';
import { api } from '../bridge';
import { ToolBadge } from './ToolBadge';
import { fieldsToSend, LEADING_KEYS, metadataRows, normaliseFieldName, READ_ONLY_KEYS } from '../lib/metadata';
import type { Skill, ToolMeta } from '../types';
import { MetadataField } from './MetadataField';
import { recall, remember } from '../lib/viewPrefs';
import { isCramped, isFolded, resized, toggleFold, type FoldState } from '../lib/panelFold';
import { Glyph } from './Glyph';

export const METADATA_SAVED_MS = 1200;

const COLLAPSED_KEY = 'qb.metadataCollapsed';

function windowCramped(): boolean {
  return typeof window !== 'undefined' && isCramped(window.innerWidth, window.innerHeight);
}

function initialFold(): FoldState {
  const stored = recall(COLLAPSED_KEY);
  return { remembered: stored === null ? null : stored === '1', cramped: windowCramped(), reopened: false };
}

// Folds by itself in a cramped window and follows the window's size; see
// lib/panelFold.
function useFold(): [boolean, () => void] {
  const [fold, setFold] = useState(initialFold);
  useEffect(() => {
    const onResize = () => setFold((s) => resized(s, windowCramped()));
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  const toggle = (): void => {
    const { next, remember: store } = toggleFold(fold);
    if (store !== null) remember(COLLAPSED_KEY, store ? '1' : '0');
    setFold(next);
  };
  return [isFolded(fold), toggle];
}

export interface MetadataPanelProps {
  skill: Skill;
  tools: ToolMeta[];
  // The version written, when the save named one.
  onMetadataSaved: (version?: string | null) => void;
  // Runs first (the editor saves its own unsaved text); false stops the save.
  beforeSave?: () => Promise<boolean>;
  // The file version the edit applies to; a file changed since is refused.
  getVersion?: () => string | undefined;
  onMetadataError?: (error: string) => void;
}

const rowStyle: CSSProperties = { display: 'flex', alignItems: 'center', gap: 8, padding: '3px 16px' };
const labelStyle: CSSProperties = {
  width: 100,
  flexShrink: 0,
  textAlign: 'right',
  fontFamily: 'var(--font-mono)',
  fontSize: 11,
  color: 'var(--text-3)',
};
const inputStyle: CSSProperties = {
  flex: 1,
  minWidth: 0,
  background: 'var(--bg-3)',
  border: '1px solid var(--border)',
  borderRadius: 4,
  color: 'var(--text)',
  fontFamily: 'var(--font-mono)',
  fontSize: 12,
  padding: '3px 8px',
  outline: 'none',
};
const placeholderInputStyle: CSSProperties = { ...inputStyle, fontStyle: 'italic', color: 'var(--text-3)' };
const smallButton: CSSProperties = {
  background: 'none',
  border: 'none',
  color: 'var(--text-3)',
  cursor: 'pointer',
  fontSize: 11,
  padding: '0 4px',
};

function leaveOnEnter(e: KeyboardEvent<HTMLInputElement>): void {
  if (e.key === 'Enter') {
    e.preventDefault();
    e.currentTarget.blur();
  }
}

export function MetadataPanel({
  skill,
  tools,
  onMetadataSaved,
  beforeSave,
  getVersion,
  onMetadataError,
}: MetadataPanelProps) {
  const [collapsed, toggleCollapsed] = useFold();
  const [fields, setFields] = useState<Record<string, string>>(() => ({ ...skill.frontmatter }));
  const fieldsRef = useRef(fields);
  const [savedShown, setSavedShown] = useState(false);
  const [adding, setAdding] = useState(false);
  const [newName, setNewName] = useState('');
  // Guards against a second add or an add after Cancel when the input's
  // removal also fires its blur.
  const addingRef = useRef(false);
  const savingRef = useRef(false);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useRef(true);

  function setWorking(next: Record<string, string>): void {
    fieldsRef.current = next;
    setFields(next);
  }

  // A fresh record (reload or save) replaces the working copy.
  useEffect(() => {
    setWorking({ ...(skill.frontmatter ?? {}) });
  }, [skill]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (savedTimer.current) clearTimeout(savedTimer.current);
    };
  }, []);

  async function save(next: Record<string, string>): Promise<void> {
    if (savingRef.current) return;
    savingRef.current = true;
    try {
      if (beforeSave && !(await beforeSave())) return;
      const written = await api.UpdateSkillMetadata(skill.path, fieldsToSend(next), getVersion?.());
      if (!mounted.current) return;
      setSavedShown(true);
      if (savedTimer.current) clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setSavedShown(false), METADATA_SAVED_MS);
      onMetadataSaved(written);
    } catch (err) {
      console.error('Metadata save failed:', err);
      onMetadataError?.(typeof err === 'string' ? err : err instanceof Error ? err.message : String(err));
    } finally {
      savingRef.current = false;
    }
  }

  function commit(key: string, text: string): void {
    const stored = skill.frontmatter?.[key] ?? '';
    if (text === stored) return;
    const next = { ...fieldsRef.current, [key]: text };
    setWorking(next);
    void save(next);
  }

  function typed(key: string, text: string): void {
    setWorking({ ...fieldsRef.current, [key]: text });
  }

  function remove(key: string): void {
    const next = { ...fieldsRef.current };
    delete next[key];
    setWorking(next);
    void save(next);
  }

  function openAdd(): void {
    addingRef.current = true;
    setAdding(true);
  }

  function add(): void {
    if (!addingRef.current) return;
    addingRef.current = false;
    const key = normaliseFieldName(newName);
    setNewName('');
    setAdding(false);
    if (key === '' || Object.prototype.hasOwnProperty.call(fieldsRef.current, key)) return;
    const next = { ...fieldsRef.current, [key]: '' };
    setWorking(next);
    void save(next);
  }

  function cancelAdd(): void {
    addingRef.current = false;
    setNewName('');
    setAdding(false);
  }

  const hasFrontmatter = Object.keys(skill.frontmatter ?? {}).length > 0;
  const rows = metadataRows(fields, hasFrontmatter);
  const toolIds = skill.tools && skill.tools.length > 1 ? skill.tools : [skill.tool];
  const showReadOnly =
    READ_ONLY_KEYS.some((k) => Object.prototype.hasOwnProperty.call(fields, k)) || !!skill.tool || !!skill.category;

  function field(key: string, placeholder: boolean, removable: boolean) {
    return (
      <MetadataField
        key={key}
        label={key}
        value={fields[key] ?? ''}
        onChange={(t) => typed(key, t)}
        onBlur={(t) => commit(key, t)}
        onKeyDown={leaveOnEnter}
        rowStyle={rowStyle}
        labelStyle={labelStyle}
        inputStyle={placeholder ? placeholderInputStyle : inputStyle}
      >
        {removable && (
          <button
            data-testid="metadata-remove"
            title={`Remove "${key}"`}
            onClick={() => remove(key)}
            style={smallButton}
          >
            x
          </button>
        )}
      </MetadataField>
    );
  }

  return (
    <div data-testid="metadata-panel" style={{ background: 'var(--bg-2)', borderBottom: '1px solid var(--border)', flexShrink: 0 }}>
      <div
        data-testid="metadata-header"
        onClick={toggleCollapsed}
        style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '6px 16px', cursor: 'pointer' }}
      >
        <Glyph name={collapsed ? 'chevron-right' : 'chevron-down'} size={10} style={{ color: 'var(--text-3)' }} />
        <span style={{ fontFamily: 'var(--font-mono)', fontSize: 11, fontWeight: 600, color: 'var(--text-2)' }}>Metadata</span>
        {!hasFrontmatter && <span style={{ fontSize: 10, color: 'var(--text-3)' }}>(no frontmatter)</span>}
        {savedShown && (
          <span data-testid="metadata-saved" style={{ fontSize: 10, color: 'var(--green)' }}>
            Saved
          </span>
        )}
        <span style={{ flex: 1 }} />
        <button
          data-testid="metadata-toggle"
          onClick={(e) => {
            e.stopPropagation();
            toggleCollapsed();
          }}
          style={{ ...smallButton, fontSize: 11 }}
        >
          {collapsed ? 'Show' : 'Hide'}
        </button>
      </div>
      {!collapsed && (
        // Never taller than leaves the text most of a low window: the
        // fields scroll instead.
        <div data-testid="metadata-body" style={{ paddingBottom: 6, maxHeight: 'max(96px, calc(100vh - 480px))', overflowY: 'auto' }}>
          {/* One list, so that a placeholder that gets its first character
              stays the same input (and keeps the focus) as it becomes a field. */}
          {LEADING_KEYS.filter((k) => rows.leading.includes(k) || rows.placeholders.includes(k)).map((k) =>
            field(k, rows.placeholders.includes(k), false),
          )}
          {showReadOnly && (
            <div data-testid="metadata-readonly" style={rowStyle}>
              <span style={labelStyle}>{toolIds.length > 1 ? 'tools' : 'tool'}</span>
              <span style={{ display: 'flex', gap: 4, flexWrap: 'wrap', alignItems: 'center' }}>
                {toolIds.map((id) => (
                  <ToolBadge key={id} id={id} tools={tools} testId="metadata-tool-badge" />
                ))}
                {skill.category && (
                  <>
                    <span style={{ ...labelStyle, width: 'auto', marginLeft: 12 }}>category</span>
                    <span
                      data-testid="metadata-category"
                      style={{ fontSize: 11, padding: '1px 6px', borderRadius: 4, color: 'var(--text-2)', background: 'var(--bg-3)' }}
                    >
                      {skill.category}
                    </span>
                  </>
                )}
              </span>
            </div>
          )}
          {rows.others.map((k) => field(k, false, true))}
          <div style={rowStyle}>
            <span style={labelStyle}>
              {!adding && (
                <button data-testid="metadata-add" onClick={openAdd} style={{ ...smallButton, padding: 0 }}>
                  + Add field
                </button>
              )}
            </span>
            {adding && (
              <span style={{ display: 'flex', gap: 6, alignItems: 'center' }}>
                <input
                  data-testid="metadata-new-name"
                  autoFocus
                  placeholder="field name"
                  value={newName}
                  onChange={(e) => setNewName(e.target.value)}
                  onBlur={add}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') {
                      e.preventDefault();
                      add();
                    } else if (e.key === 'Escape') {
                      e.preventDefault();
                      cancelAdd();
                    }
                  }}
                  style={{ ...inputStyle, flex: 'none', width: 140 }}
                />
                <button
                  data-testid="metadata-add-confirm"
                  onMouseDown={(e) => {
                    e.preventDefault();
                    add();
                  }}
                  style={{ ...smallButton, color: 'var(--accent)' }}
                >
                  Add
                </button>
                <button
                  data-testid="metadata-add-cancel"
                  onMouseDown={(e) => {
                    e.preventDefault();
                    cancelAdd();
                  }}
                  style={smallButton}
                >
                  Cancel
                </button>
              </span>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
