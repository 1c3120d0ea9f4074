// Modal that creates a skill file, empty for a tool or from a template. The
// target path comes from a chosen directory, the tool's default
// sub-directory and a file name derived from the name; the backend writes
// the file. Escape or a click beside the panel closes it; Enter creates.
import { useEffect, useRef, useState, type CSSProperties } from 'react';
import { api } from '../bridge';
import { toolMeta } from '../lib/format';
import { buildTargetPath, createErrorText, fileNameFor, hasTypedName, proposalSlug, replaceFileName } from '../lib/newSkill';
import type { Skill, SkillTemplate, ToolMeta, ToolType } from '../types';
import { dialogButton, dialogInput } from './dialogStyles';
import { ToolIcon } from './Glyph';

export interface NewSkillDialogProps {
  tools: ToolMeta[];
  templates: SkillTemplate[];
  onClose: () => void;
  onCreated: (skill: Skill) => void;
}

const label: CSSProperties = { display: 'block', fontSize: 12, color: 'var(--text-2)', marginBottom: 4 };

export function NewSkillDialog({ tools, templates, onClose, onCreated }: NewSkillDialogProps) {
  const [name, setName] = useState('');
  const [tool, setTool] = useState<string>(tools[0]?.id ?? 'claude-code');
  const [path, setPath] = useState('');
  const [error, setError] = useState('');
  const [creating, setCreating] = useState(false);
  const [templateId, setTemplateId] = useState<string | null>(null);
  // While set, the path follows the tool's own place for the typed name; a
  // typed or browsed path ends that.
  const [pathAuto, setPathAuto] = useState(true);
  // The same, read by answers and effects already under way: an effect of
  // an earlier render may still run after the user typed a path.
  const pathAutoNow = useRef(true);
  // The outside path the user was warned about; creating it again goes ahead.
  const [warnedPath, setWarnedPath] = useState('');
  const proposalSeq = useRef(0);
  const stopProposing = (): void => {
    proposalSeq.current++; // an answer still on its way is dropped
    pathAutoNow.current = false;
    setPathAuto(false);
  };

  useEffect(() => {
    if (!pathAuto || !pathAutoNow.current) return;
    const seq = ++proposalSeq.current;
    api
      .ProposeSkillPath(tool, proposalSlug(name))
      .then((p) => {
        if (seq === proposalSeq.current && pathAutoNow.current && typeof p === 'string') setPath(p);
      })
      .catch(() => undefined);
  }, [pathAuto, tool, name]);

  async function browse(): Promise<void> {
    try {
      const dir = await api.SelectDirectory();
      if (!dir) return;
      const subdir = await api.GetDefaultSubdir(tool as ToolType);
      const fallback = await api.GetDefaultFilename(tool as ToolType);
      stopProposing();
      setPath(buildTargetPath(dir, subdir ?? '', fileNameFor(name, tool, fallback ?? '')));
    } catch (err) {
      console.error('Browse failed:', err);
    }
  }

  async function changeTool(next: string): Promise<void> {
    setTool(next);
    if (!path || pathAuto) return;
    try {
      const fallback = hasTypedName(name) ? '' : await api.GetDefaultFilename(next as ToolType);
      setPath((cur) => (cur ? replaceFileName(cur, fileNameFor(name, next, fallback ?? '')) : cur));
    } catch (err) {
      console.error('Default file name failed:', err);
    }
  }

  function chooseTemplate(t: SkillTemplate): void {
    setTemplateId(t.id);
    if (!hasTypedName(name)) setName(t.name);
    setTool(t.tool);
  }

  async function create(): Promise<void> {
    if (creating) return;
    if (!name.trim()) {
      setError('Name is required');
      return;
    }
    if (!path.trim()) {
      setError('Path is required. Click Browse to select a directory.');
      return;
    }
    setError('');
    setCreating(true);
    try {
      if (warnedPath !== path && (await api.IsScannedPath(path).catch(() => true)) === false) {
        setWarnedPath(path);
        setError('Nothing scans this place, so the new file would not show in the list. Press Create again to create it anyway.');
        return;
      }
      const skill = templateId
        ? await api.CreateFromTemplate(templateId, name.trim(), path)
        : await api.CreateSkill(path, tool as ToolType, name.trim());
      if (!skill) throw '';
      onCreated(skill);
    } catch (err) {
      setError(createErrorText(err));
    } finally {
      setCreating(false);
    }
  }

  // The dialog is modal, so its keys apply wherever the focus is (a button
  // that was disabled while creating drops the focus to the body).
  const keyHandler = useRef<(e: KeyboardEvent) => void>(() => {});
  keyHandler.current = (e) => {
    if (e.isComposing) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (!creating) void create();
    }
  };
  useEffect(() => {
    const listener = (e: KeyboardEvent) => keyHandler.current(e);
    window.addEventListener('keydown', listener);
    return () => window.removeEventListener('keydown', listener);
  }, []);

  return (
    <div
      data-testid="new-skill-dialog"
      role="dialog"
      aria-label="New skill"
      className="qb-dialog-overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="qb-dialog-panel" data-testid="new-skill-panel">
        <div style={{ fontSize: 16, fontWeight: 600 }}>New Skill</div>
        <div>
          <label style={label} htmlFor="qb-new-name">
            Name
          </label>
          <input
            id="qb-new-name"
            data-testid="new-skill-name"
            autoFocus
            value={name}
            placeholder="e.g. Code Review Guidelines"
            onChange={(e) => setName(e.target.value)}
            style={dialogInput}
          />
        </div>
        <div>
          <label style={label} htmlFor="qb-new-tool">
            Tool
          </label>
          <select
            id="qb-new-tool"
            data-testid="new-skill-tool"
            value={tool}
            onChange={(e) => void changeTool(e.target.value)}
            style={dialogInput}
          >
            {tools.map((t) => (
              <option key={t.id} value={t.id}>
                {t.label}
              </option>
            ))}
          </select>
        </div>
        <div>
          <label style={label} htmlFor="qb-new-path">
            Path
          </label>
          <div style={{ display: 'flex', gap: 8 }}>
            <input
              id="qb-new-path"
              data-testid="new-skill-path"
              value={path}
              placeholder="Select a directory..."
              onChange={(e) => {
                stopProposing();
                setPath(e.target.value);
              }}
              style={{ ...dialogInput, fontFamily: 'var(--font-mono)', fontSize: 12, flex: 1, minWidth: 0 }}
            />
            <button data-testid="new-skill-browse" onClick={() => void browse()} style={dialogButton}>
              Browse
            </button>
          </div>
        </div>
        {templates.length > 0 && (
          <div>
            <span style={label}>Templates</span>
            <div className="qb-template-grid" data-testid="template-grid">
              {templates.map((t) => {
                const selected = t.id === templateId;
                const known = tools.some((x) => x.id === t.tool);
                const meta = toolMeta(t.tool, tools);
                return (
                  <div
                    key={t.id}
                    data-testid="template-card"
                    data-id={t.id}
                    data-selected={selected}
                    className="qb-template-card"
                    onClick={() => chooseTemplate(t)}
                    style={selected ? { background: 'var(--accent-dim)', borderColor: 'var(--accent)' } : undefined}
                  >
                    <div style={{ fontSize: 12, fontWeight: 500 }}>{t.name}</div>
                    <div
                      style={{ fontSize: 10, color: 'var(--text-3)', whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}
                    >
                      {t.description}
                    </div>
                    {known && (
                      <span
                        style={{
                          display: 'inline-block',
                          marginTop: 4,
                          fontSize: 10,
                          padding: '0 5px',
                          borderRadius: 3,
                          color: meta.color,
                          background: `${meta.color}20`,
                        }}
                      >
                        <ToolIcon icon={meta.icon} size={10} /> {meta.label}
                      </span>
                    )}
                  </div>
                );
              })}
            </div>
            {templateId && (
              <button
                data-testid="clear-template"
                onClick={() => setTemplateId(null)}
                style={{ background: 'none', border: 'none', color: 'var(--accent)', fontSize: 12, cursor: 'pointer', marginTop: 6 }}
              >
                Clear template selection
              </button>
            )}
          </div>
        )}
        {error && (
          <div data-testid="new-skill-error" style={{ color: 'var(--red)', fontSize: 12 }}>
            {error}
          </div>
        )}
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
          <button data-testid="new-skill-cancel" onClick={onClose} style={dialogButton}>
            Cancel
          </button>
          <button
            data-testid="new-skill-create"
            disabled={creating}
            onClick={() => void create()}
            style={{
              border: 'none',
              borderRadius: 'var(--radius)',
              background: 'var(--accent)',
              color: '#fff',
              fontSize: 13,
              padding: '6px 16px',
              cursor: creating ? 'default' : 'pointer',
              opacity: creating ? 0.6 : 1,
              fontFamily: 'inherit',
            }}
          >
            {creating ? 'Creating...' : warnedPath !== '' && warnedPath === path ? 'Create anyway' : 'Create'}
          </button>
        </div>
      </div>
    </div>
  );
}
