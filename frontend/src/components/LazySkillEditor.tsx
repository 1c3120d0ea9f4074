// The skill editor, fetched on first use. It brings CodeMirror, marked and
// DOMPurify, the larger part of the page's script, which the first skill
// list does not need: the page starts without them and loads them when a
// skill is first opened, or earlier when the user starts using the window.
import { lazyComponent } from './lazyComponent';
import type { SkillEditorProps } from './SkillEditor';

const editor = lazyComponent<SkillEditorProps>(() => import('./SkillEditor').then((m) => m.SkillEditor));

export const LazySkillEditor = editor.Component;
export const loadSkillEditor = editor.preload;
