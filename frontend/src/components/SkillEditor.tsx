// Main-pane editor of the selected skill: header with tools, state and
// actions; the Files list of a folder skill; the metadata panel; a Markdown
// Preview or a CodeMirror editor with its toolbar; and the status bar.
// Saves by button, Mod-s and two seconds after the last change, one save at a
// time. The editor keeps its mode and open file across its own saves and
// resets to the skill's own file when the record brings other content.
import { EditorView } from '@codemirror/view';
import { Glyph } from './Glyph';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { api } from '../bridge';
import { BOLD, toolbarTransaction } from '../lib/editorActions';
import { createEditorState, externalChange } from '../lib/editorSetup';
import { countText, nowSeconds, parseFrontmatter, utf8Length } from '../lib/editorText';
import { isMarkdownPath } from '../lib/language';
import type { Skill, ToolMeta, ValidationWarning } from '../types';
import { EditorHeader } from './EditorHeader';
import { EditorStatusBar } from './EditorStatusBar';
import { FilesStrip } from './FilesStrip';
import { MarkdownPreview } from './MarkdownPreview';
import { MarkdownToolbar } from './MarkdownToolbar';
import { MetadataPanel } from './MetadataPanel';
import '../styles/editor.css';

export const AUTO_SAVE_MS = 2000;
export const SAVED_LABEL_MS = 1500;

export interface SkillEditorProps {
  skill: Skill;
  tools: ToolMeta[];
  theme: 'dark' | 'light';
  isTeamManaged: boolean;
  validationWarnings?: ValidationWarning[];
  isDisabled: boolean;
  onToggleDisabled: () => void;
  onSaved: (skill: Skill) => void;
}

export type EditorMode = 'preview' | 'edit';

interface CurrentFile {
  path: string;
  // As last loaded or saved.
  content: string;
  language: string;
  mode: EditorMode;
  // Bumped whenever a load needs a new editor view.
  seq: number;
}

function ownFile(skill: Skill): Omit<CurrentFile, 'seq'> {
  return {
    path: skill.path,
    content: skill.content,
    language: 'markdown',
    mode: isMarkdownPath(skill.path) ? 'preview' : 'edit',
  };
}

type Timer = ReturnType<typeof setTimeout>;

export function SkillEditor({
  skill,
  tools,
  theme,
  isTeamManaged,
  validationWarnings,
  isDisabled,
  onToggleDisabled,
  onSaved,
}: SkillEditorProps) {
  const [file, setFileState] = useState<CurrentFile>(() => ({ ...ownFile(skill), seq: 0 }));
  const fileRef = useRef(file);
  const [text, setTextState] = useState(skill.content);
  const textRef = useRef(skill.content);
  const lastAutoSaveRef = useRef(skill.content);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const [savedShown, setSavedShown] = useState(false);
  const [autoSavedShown, setAutoSavedShown] = useState(false);

  const skillRef = useRef(skill);
  skillRef.current = skill;
  const onSavedRef = useRef(onSaved);
  onSavedRef.current = onSaved;
  const teamRef = useRef(isTeamManaged);
  teamRef.current = isTeamManaged;

  const viewRef = useRef<EditorView | null>(null);
  const hostRef = useRef<HTMLDivElement | null>(null);
  const autoTimer = useRef<Timer | null>(null);
  const labelTimers = useRef<{ saved: Timer | null; auto: Timer | null }>({ saved: null, auto: null });
  const mounted = useRef(true);
  // Content this editor handed to onSaved, so that the record coming back
  // with it does not reset the pane.
  const ownSavedRef = useRef<string | null>(null);
  const seenContentRef = useRef(skill.content);

  const setFile = useCallback((f: CurrentFile) => {
    fileRef.current = f;
    setFileState(f);
  }, []);

  const setText = useCallback((t: string) => {
    textRef.current = t;
    setTextState(t);
  }, []);

  function cancelAutoSave(): void {
    if (autoTimer.current) clearTimeout(autoTimer.current);
    autoTimer.current = null;
  }

  function replaceDocument(content: string): void {
    const view = viewRef.current;
    if (!view) return;
    view.dispatch({
      changes: { from: 0, to: view.state.doc.length, insert: content },
      annotations: externalChange.of(true),
    });
  }

  // Makes another file (or a fresh copy of the same one) current; discards
  // unsaved text and a pending auto-save.
  function loadFile(next: Omit<CurrentFile, 'seq'>): void {
    cancelAutoSave();
    const prev = fileRef.current;
    const reuse =
      viewRef.current !== null && prev.path === next.path && prev.language === next.language && prev.mode === next.mode;
    setFile({ ...next, seq: reuse ? prev.seq : prev.seq + 1 });
    setText(next.content);
    lastAutoSaveRef.current = next.content;
    setDirty(false);
    if (reuse) replaceDocument(next.content);
  }

  function flashLabel(which: 'saved' | 'auto'): void {
    const set = which === 'saved' ? setSavedShown : setAutoSavedShown;
    const timers = labelTimers.current;
    if (timers[which]) clearTimeout(timers[which]!);
    set(true);
    timers[which] = setTimeout(() => {
      timers[which] = null;
      set(false);
    }, SAVED_LABEL_MS);
  }

  async function save(kind: 'manual' | 'auto'): Promise<void> {
    if (savingRef.current || teamRef.current) return;
    const content = textRef.current;
    const path = fileRef.current.path;
    savingRef.current = true;
    setSaving(true);
    try {
      await api.SaveSkill(path, content);
    } catch (err) {
      console.error('Save failed:', err);
      return;
    } finally {
      savingRef.current = false;
      if (mounted.current) setSaving(false);
    }
    if (!mounted.current) return;
    // Text typed while the save ran is still unsaved.
    if (textRef.current === content) setDirty(false);
    if (fileRef.current.path === path) setFile({ ...fileRef.current, content });
    const s = skillRef.current;
    if (path === s.path) {
      ownSavedRef.current = content !== s.content ? content : null;
      onSavedRef.current({
        ...s,
        content,
        size: utf8Length(content),
        modified: nowSeconds(),
        frontmatter: parseFrontmatter(content),
      });
    }
    if (kind === 'manual') {
      flashLabel('saved');
    } else {
      lastAutoSaveRef.current = content;
      flashLabel('auto');
    }
  }
  const saveRef = useRef(save);
  saveRef.current = save;

  function runAutoSave(): void {
    autoTimer.current = null;
    if (textRef.current === lastAutoSaveRef.current) return;
    // A save in flight would drop this one; try again after it.
    if (savingRef.current) {
      scheduleAutoSave();
      return;
    }
    void saveRef.current('auto');
  }

  function scheduleAutoSave(): void {
    if (teamRef.current) return;
    cancelAutoSave();
    autoTimer.current = setTimeout(runAutoSave, AUTO_SAVE_MS);
  }
  const scheduleRef = useRef(scheduleAutoSave);
  scheduleRef.current = scheduleAutoSave;

  useEffect(() => {
    mounted.current = true;
    const timers = labelTimers.current;
    return () => {
      mounted.current = false;
      if (autoTimer.current) clearTimeout(autoTimer.current);
      if (timers.saved) clearTimeout(timers.saved);
      if (timers.auto) clearTimeout(timers.auto);
    };
  }, []);

  // New content in the record: back to the skill's own file, unless the
  // content is what this editor just saved.
  useEffect(() => {
    if (skill.content === seenContentRef.current) return;
    seenContentRef.current = skill.content;
    if (skill.content === ownSavedRef.current) {
      ownSavedRef.current = null;
      return;
    }
    ownSavedRef.current = null;
    loadFile(ownFile(skill));
  }, [skill.content]);

  // One editor view per file, language and mode.
  useEffect(() => {
    const host = hostRef.current;
    if (file.mode !== 'edit' || !host) return;
    const state = createEditorState({
      text: textRef.current,
      language: file.language,
      theme,
      readOnly: isTeamManaged,
      onSave: () => void saveRef.current('manual'),
      onBold: (v) => v.dispatch(toolbarTransaction(v.state, BOLD)),
      onUserChange: (t) => {
        textRef.current = t;
        setTextState(t);
        setDirty(true);
        scheduleRef.current();
      },
    });
    const view = new EditorView({ state, parent: host });
    viewRef.current = view;
    return () => {
      if (autoTimer.current) clearTimeout(autoTimer.current);
      autoTimer.current = null;
      view.destroy();
      if (viewRef.current === view) viewRef.current = null;
    };
  }, [file.path, file.language, file.mode, file.seq, theme, isTeamManaged]);

  async function openAuxFile(path: string): Promise<void> {
    try {
      const res = await api.ReadSkillFile(path);
      if (!res || !mounted.current) return;
      loadFile({
        path,
        content: res.content,
        language: res.language,
        mode: isMarkdownPath(path) ? 'preview' : 'edit',
      });
    } catch (err) {
      console.error('Failed to read aux file:', err);
    }
  }

  function openOwnFile(): void {
    loadFile(ownFile(skillRef.current));
  }

  async function onMetadataSaved(): Promise<void> {
    try {
      const list = await api.GetSkills();
      const found = (list ?? []).find((s) => s.path === skillRef.current.path);
      if (!found || !mounted.current) return;
      if (found.content !== textRef.current) {
        cancelAutoSave();
        setText(found.content);
        lastAutoSaveRef.current = found.content;
        if (fileRef.current.path === found.path) setFile({ ...fileRef.current, content: found.content });
        replaceDocument(found.content);
        setDirty(false);
      }
      ownSavedRef.current = found.content !== skillRef.current.content ? found.content : null;
      onSavedRef.current(found);
    } catch (err) {
      console.error('Failed to refresh after metadata save:', err);
    }
  }

  function setMode(mode: EditorMode): void {
    if (fileRef.current.mode === mode) return;
    setFile({ ...fileRef.current, mode });
  }

  const counts = useMemo(() => countText(text), [text]);
  const isOwnFile = file.path === skill.path;
  const markdown = isMarkdownPath(file.path);
  const auxFiles = skill.directory && skill.auxiliaryFiles && skill.auxiliaryFiles.length > 0 ? skill.auxiliaryFiles : null;
  const auxRelPath = isOwnFile ? null : (skill.auxiliaryFiles?.find((a) => a.path === file.path)?.relPath ?? file.path);

  return (
    <div
      data-testid="skill-editor"
      data-mode={file.mode}
      data-path={file.path}
      style={{ height: '100%', display: 'flex', flexDirection: 'column', minWidth: 0 }}
    >
      <EditorHeader
        skill={skill}
        tools={tools}
        auxRelPath={auxRelPath}
        onOpenOwnFile={openOwnFile}
        dirty={dirty}
        saving={saving}
        savedShown={savedShown}
        autoSavedShown={autoSavedShown}
        validationWarnings={validationWarnings}
        mode={markdown ? file.mode : null}
        onSetMode={setMode}
        onReveal={() => {
          api.RevealInFinder(fileRef.current.path).catch((err) => console.error('Reveal failed:', err));
        }}
        isDisabled={isDisabled}
        onToggleDisabled={onToggleDisabled}
        showSave={!isTeamManaged}
        onSave={() => void save('manual')}
      />
      {isTeamManaged && (
        <div
          data-testid="team-managed-strip"
          style={{
            padding: '6px 16px',
            fontSize: 12,
            color: 'var(--accent)',
            background: 'rgba(124,106,240,0.08)',
            borderBottom: '1px solid rgba(124,106,240,0.2)',
            flexShrink: 0,
          }}
        >
          <Glyph name="lock" /> This file is managed by your team. Changes will be overwritten on next sync.
        </div>
      )}
      {auxFiles && (
        <FilesStrip
          files={auxFiles}
          currentPath={file.path}
          ownPath={skill.path}
          onOpenOwnFile={openOwnFile}
          onOpenFile={(p) => void openAuxFile(p)}
        />
      )}
      {isOwnFile && markdown && <MetadataPanel skill={skill} tools={tools} onMetadataSaved={() => void onMetadataSaved()} />}
      {markdown && file.mode === 'edit' && <MarkdownToolbar getView={() => viewRef.current} />}
      {file.mode === 'preview' ? (
        <div style={{ flex: 1, minHeight: 0 }}>
          <MarkdownPreview content={text} theme={theme} />
        </div>
      ) : (
        <div data-testid="editor-host" className="qb-editor-host" ref={hostRef} />
      )}
      <EditorStatusBar
        skill={skill}
        tools={tools}
        currentPath={file.path}
        counts={counts}
        size={isOwnFile ? skill.size : utf8Length(file.content)}
      />
    </div>
  );
}
