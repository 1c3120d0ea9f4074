// The skill editor, fetched on first use. It brings CodeMirror, marked and
// DOMPurify, the larger part of the page's script, which the first skill
// list does not need: the page starts without them and loads them when a
// skill is first opened, or earlier when the user starts using the window.
// Renders nothing until the editor has arrived; a failed load goes to the
// error boundary.
import { useEffect, useState } from 'react';
import type { SkillEditor, SkillEditorProps } from './SkillEditor';

type Editor = typeof SkillEditor;

let loaded: Editor | null = null;
let pending: Promise<Editor> | null = null;

// Starts loading the editor (once) and resolves with it. After a failure the
// next call tries again.
export function loadSkillEditor(): Promise<Editor> {
  if (!pending) {
    pending = import('./SkillEditor').then((m) => {
      loaded = m.SkillEditor;
      return loaded;
    });
    pending.catch(() => {
      pending = null;
    });
  }
  return pending;
}

export function LazySkillEditor(props: SkillEditorProps) {
  const [editor, setEditor] = useState<{ component: Editor | null; failure?: { reason: unknown } }>(() => ({ component: loaded }));
  useEffect(() => {
    if (editor.component) return;
    let live = true;
    loadSkillEditor().then(
      (component) => live && setEditor({ component }),
      (reason: unknown) => live && setEditor({ component: null, failure: { reason } }),
    );
    return () => {
      live = false;
    };
  }, [editor.component]);
  if (editor.failure) throw editor.failure.reason;
  const Component = editor.component;
  return Component ? <Component {...props} /> : null;
}
