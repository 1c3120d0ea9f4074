// Main-pane editor of the selected skill: header with tools, state and
// actions; the Files list of a folder skill; the metadata panel; a Markdown
// Preview or a CodeMirror editor with its toolbar; and the status bar.
// Saves by button, Mod-s and two seconds after the last change, one save at a
// time, each against the version of the file it loaded: a file another
// program changed meanwhile is never overwritten unasked; the strip on top
// offers Reload, Overwrite and Compare. The open file is watched; a clean
// editor takes another program's change by itself. Unsaved text is saved
// before the page leaves the editor (see unsavedGuard). The editor keeps its
// mode and open file across its own saves and resets to the skill's own file
// when the record brings other content.
import { EditorView } from '@codemirror/view';
import { Glyph } from './Glyph';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { api, off, on } from '../bridge';
import { BOLD, toolbarTransaction } from '../lib/editorActions';
import { createEditorState, externalChange } from '../lib/editorSetup';
import { countText, nowSeconds, parseFrontmatter, utf8Length } from '../lib/editorText';
import { isMarkdownPath } from '../lib/language';
import { setUnsavedGuard } from '../lib/unsavedGuard';
import type { ReadSkillFileResult, Skill, ToolMeta, ValidationWarning } from '../types';
import { DiskChangeStrip } from './DiskChangeStrip';
import { EditorHeader } from './EditorHeader';
import type { EditorMode } from './editorMode';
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

// What the disk holds when it differs from what the editor loaded.
interface DiskChange {
  path: string;
  content: string;
  version: string | undefined;
}

const CHANGED_ON_DISK = 'file changed on disk';

function errorText(err: unknown): string {
  return typeof err === 'string' ? err : err instanceof Error ? err.message : String(err);
}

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
  // Version of the open file as loaded or last saved; saves name it.
  const versionRef = useRef<string | undefined>(skill.version);
  const [diskChange, setDiskChangeState] = useState<DiskChange | null>(null);
  const diskChangeRef = useRef<DiskChange | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [comparing, setComparing] = useState(false);
  const inflightRef = useRef<Promise<boolean> | null>(null);

  function setDiskChange(d: DiskChange | null): void {
    diskChangeRef.current = d;
    setDiskChangeState(d);
    if (!d) setComparing(false);
  }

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
  function loadFile(next: Omit<CurrentFile, 'seq'>, version: string | undefined): void {
    cancelAutoSave();
    versionRef.current = version;
    setDiskChange(null);
    setSaveError(null);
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

  // Saves the editor's text against the loaded version. `overwrite` names
  // the disk version the user chose to replace. True when nothing is left
  // unsaved of what this call set out to save.
  function save(kind: 'manual' | 'auto', overwrite?: DiskChange): Promise<boolean> {
    if (teamRef.current) return Promise.resolve(true);
    if (savingRef.current && inflightRef.current) {
      // One save at a time: what is left unsaved after the one in flight
      // is saved next; a failure stops there (the strip says why).
      return inflightRef.current.then((ok) =>
        ok && textRef.current !== fileRef.current.content ? saveRef.current(kind, overwrite) : ok,
      );
    }
    // A change on disk waits for the user's choice.
    if (diskChangeRef.current && !overwrite) return Promise.resolve(false);
    const run = runSave(kind, overwrite, true);
    inflightRef.current = run;
    return run;
  }

  async function runSave(kind: 'manual' | 'auto', overwrite: DiskChange | undefined, retry: boolean): Promise<boolean> {
    const content = textRef.current;
    const path = fileRef.current.path;
    const expected = overwrite ? overwrite.version : versionRef.current;
    savingRef.current = true;
    setSaving(true);
    let written: string | null | undefined;
    let failure: string | null = null;
    try {
      written = await api.SaveSkill(path, content, expected);
    } catch (err) {
      failure = errorText(err);
    } finally {
      savingRef.current = false;
      inflightRef.current = null;
      if (mounted.current) setSaving(false);
    }
    if (!mounted.current) return failure === null;
    if (failure !== null) {
      console.error('Save failed:', failure);
      if (failure.startsWith(CHANGED_ON_DISK) && fileRef.current.path === path) {
        const outcome = await checkDisk(path);
        // Only the version moved (the bytes are what we loaded): save again.
        if (outcome === 'same' && retry) return runSave(kind, undefined, false);
        return false;
      }
      setSaveError(failure);
      return false;
    }
    setSaveError(null);
    if (overwrite) setDiskChange(null);
    if (fileRef.current.path === path) versionRef.current = typeof written === 'string' && written ? written : undefined;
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
        version: versionRef.current,
      });
    }
    if (kind === 'manual') {
      flashLabel('saved');
    } else {
      lastAutoSaveRef.current = content;
      flashLabel('auto');
    }
    return true;
  }

  // Takes the disk's text into a clean editor.
  function takeDisk(path: string, res: ReadSkillFileResult): void {
    const cur = fileRef.current;
    loadFile({ path, content: res.content, language: cur.language, mode: cur.mode }, res.version);
    const s = skillRef.current;
    if (path === s.path) {
      ownSavedRef.current = res.content !== s.content ? res.content : null;
      onSavedRef.current({
        ...s,
        content: res.content,
        size: utf8Length(res.content),
        modified: nowSeconds(),
        frontmatter: parseFrontmatter(res.content),
        version: res.version,
      });
    }
  }

  // Looks at the open file on disk after a refused save or a change event:
  // the same bytes as loaded ('same'), taken into a clean editor
  // ('reloaded'), or shown on the strip ('conflict').
  async function checkDisk(path: string): Promise<'same' | 'reloaded' | 'conflict' | 'gone'> {
    let res: ReadSkillFileResult | null = null;
    try {
      res = await api.ReadSkillFile(path);
    } catch {
      res = null;
    }
    if (!mounted.current || fileRef.current.path !== path) return 'gone';
    const base = fileRef.current.content;
    if (res && res.content === base) {
      versionRef.current = res.version;
      return 'same';
    }
    const clean = textRef.current === base && !diskChangeRef.current;
    if (res && clean) {
      takeDisk(path, res);
      return 'reloaded';
    }
    if (res && res.content === textRef.current) {
      // The disk already holds the editor's text.
      loadFile({ ...fileRef.current, content: res.content }, res.version);
      return 'same';
    }
    cancelAutoSave();
    setDiskChange({ path, content: res ? res.content : '', version: res ? res.version : undefined });
    return 'conflict';
  }
  const checkDiskRef = useRef(checkDisk);
  checkDiskRef.current = checkDisk;

  function reloadFromDisk(): void {
    const d = diskChangeRef.current;
    if (!d || fileRef.current.path !== d.path) return;
    takeDisk(d.path, { content: d.content, size: utf8Length(d.content), language: fileRef.current.language, version: d.version });
  }

  function overwriteDisk(): void {
    const d = diskChangeRef.current;
    if (!d) return;
    void save('manual', d);
  }

  const saveRef = useRef(save);
  saveRef.current = save;

  function runAutoSave(): void {
    autoTimer.current = null;
    if (textRef.current === lastAutoSaveRef.current) return;
    if (diskChangeRef.current) return;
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

  // The page leaves this editor only once its text is saved.
  useEffect(
    () =>
      setUnsavedGuard({
        dirty: () => !teamRef.current && (textRef.current !== fileRef.current.content || diskChangeRef.current !== null),
        flush: async () => {
          cancelAutoSave();
          if (diskChangeRef.current) return false;
          if (textRef.current === fileRef.current.content) return true;
          return saveRef.current('auto');
        },
      }),
    [],
  );

  // The open file is watched wherever it lies; a change made elsewhere is
  // looked at once no save of ours is running.
  useEffect(() => {
    api.WatchOpenFile?.(file.path)?.catch(() => undefined);
  }, [file.path]);
  useEffect(() => {
    const listener = (payload: unknown) => {
      const path = (payload as { path?: unknown } | null)?.path;
      if (typeof path !== 'string' || path !== fileRef.current.path) return;
      const pending = inflightRef.current ?? Promise.resolve(true);
      void pending.then(() => checkDiskRef.current(path));
    };
    on('open-file-changed', listener);
    return () => off('open-file-changed', listener);
  }, []);

  // New content in the record: back to the skill's own file, unless the
  // content is what this editor just saved, or the editor holds unsaved
  // text (then the strip offers the choice).
  useEffect(() => {
    if (skill.content === seenContentRef.current) return;
    seenContentRef.current = skill.content;
    if (skill.content === ownSavedRef.current) {
      ownSavedRef.current = null;
      return;
    }
    ownSavedRef.current = null;
    const cur = fileRef.current;
    if (cur.path === skill.path && textRef.current !== cur.content && textRef.current !== skill.content) {
      cancelAutoSave();
      setDiskChange({ path: skill.path, content: skill.content, version: skill.version });
      return;
    }
    loadFile(ownFile(skill), skill.version);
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
      loadFile(
        {
          path,
          content: res.content,
          language: res.language,
          mode: isMarkdownPath(path) ? 'preview' : 'edit',
        },
        res.version,
      );
    } catch (err) {
      console.error('Failed to read aux file:', err);
    }
  }

  function openOwnFile(): void {
    loadFile(ownFile(skillRef.current), skillRef.current.version);
  }

  // Another file of the skill: the editor's text is saved first.
  async function leaveFileThen(go: () => void | Promise<void>): Promise<void> {
    cancelAutoSave();
    if (diskChangeRef.current) return;
    if (textRef.current !== fileRef.current.content && !(await saveRef.current('auto'))) return;
    await go();
  }

  async function onMetadataSaved(written?: string | null): Promise<void> {
    if (typeof written === 'string' && written && fileRef.current.path === skillRef.current.path) versionRef.current = written;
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
      if (fileRef.current.path === found.path && found.version) versionRef.current = found.version;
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
        onOpenOwnFile={() => void leaveFileThen(openOwnFile)}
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
      {(diskChange !== null || saveError !== null) && (
        <DiskChangeStrip
          disk={diskChange ? diskChange.content : null}
          editor={text}
          error={saveError}
          comparing={comparing}
          onReload={reloadFromDisk}
          onOverwrite={overwriteDisk}
          onToggleCompare={() => setComparing((c) => !c)}
        />
      )}
      {auxFiles && (
        <FilesStrip
          files={auxFiles}
          currentPath={file.path}
          ownPath={skill.path}
          onOpenOwnFile={() => void leaveFileThen(openOwnFile)}
          onOpenFile={(p) => void leaveFileThen(() => openAuxFile(p))}
        />
      )}
      {isOwnFile && markdown && (
        <MetadataPanel
          skill={skill}
          tools={tools}
          beforeSave={async () => {
            cancelAutoSave();
            if (diskChangeRef.current) return false;
            return textRef.current === fileRef.current.content || saveRef.current('auto');
          }}
          getVersion={() => (fileRef.current.path === skillRef.current.path ? versionRef.current : undefined)}
          onMetadataError={(err) => {
            if (err.startsWith(CHANGED_ON_DISK)) void checkDisk(skillRef.current.path);
            else setSaveError(err);
          }}
          onMetadataSaved={(v) => void onMetadataSaved(v)}
        />
      )}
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
