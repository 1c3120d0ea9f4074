// What the scan lists: the skills, the known tools, the templates, and the
// validation warnings of the skills; plus whether a full load is running.
// A full load also brings the collections and the settings, whose slices
// take them through the appliers given here. Answers of one kind of load
// are applied in start order.
import { useRef, useState } from 'react';
import { api } from '../bridge';
import type { LoadOrder } from '../lib/loadOrder';
import type { BootData } from '../lib/boot';
import type { Collection, Settings, Skill, SkillTemplate, ToolMeta, ValidationMap } from '../types';
import { ignore, ordered, useLatest, useStable } from './shared';
import { keepIfSame, keepListIfSame } from '../lib/sameData';

export interface LibraryDeps {
  order: LoadOrder;
  applyCollections(c: Collection[]): void;
  applySettings(s: Settings): void;
}

export interface LibraryState {
  skills: Skill[];
  tools: ToolMeta[];
  templates: SkillTemplate[];
  loading: boolean;
  validationWarnings: ValidationMap;
}

export interface LibraryActions {
  // False when the load failed (the lists are kept then).
  loadAll(): Promise<boolean>;
  validate(): Promise<void>;
  loadAllAndValidate(): Promise<void>;
  reloadSkills(): Promise<void>;
  loadTemplates(): void;
  // A record saved by the editor replaces the listed one.
  onSaved(skill: Skill): void;
  // A created file goes first, until the next load sorts it in.
  addCreated(skill: Skill): void;
  now(): LibraryState;
}

export type LibrarySlice = LibraryState & LibraryActions;

export function useSkillLibrary(boot: BootData | null, deps: LibraryDeps): LibrarySlice {
  const [skills, setSkills] = useState<Skill[]>(() => boot?.skills ?? []);
  const [tools, setTools] = useState<ToolMeta[]>(() => boot?.tools ?? []);
  const [templates, setTemplates] = useState<SkillTemplate[]>([]);
  const [loading, setLoading] = useState(boot === null);
  const [validationWarnings, setValidationWarnings] = useState<ValidationMap>({});
  const state: LibraryState = { skills, tools, templates, loading, validationWarnings };
  const latest = useLatest(state);
  const loadsInFlight = useRef(0);

  const actions = useStable<LibraryActions>(() => {
    const { order, applyCollections, applySettings } = deps;

    async function loadAll(): Promise<boolean> {
      const t = {
        skills: order.begin('skills'),
        tools: order.begin('tools'),
        collections: order.begin('collections'),
        settings: order.begin('settings'),
      };
      // `loading` means nothing loaded yet: a refresh keeps what is shown
      // (the welcome screen does not blink, the window does not render
      // twice for it).
      loadsInFlight.current++;
      try {
        const [s, tl, c, st] = await Promise.all([
          api.GetSkills(),
          api.GetKnownTools(),
          api.GetCollections(),
          api.GetSettings(),
        ]);
        if (order.accept('skills', t.skills)) setSkills(keepListIfSame(s ?? []));
        if (order.accept('tools', t.tools)) setTools(keepIfSame(tl ?? []));
        if (order.accept('collections', t.collections)) applyCollections(c ?? []);
        if (st && order.accept('settings', t.settings)) applySettings(st);
        return true;
      } catch {
        return false;
      } finally {
        loadsInFlight.current--;
        if (loadsInFlight.current === 0) setLoading(false);
      }
    }

    async function validate(): Promise<void> {
      try {
        await ordered(order, 'validate', api.ValidateSkills, (w) => setValidationWarnings(keepIfSame(w ?? {})));
      } catch {
        // keep the previous warnings
      }
    }

    return {
      loadAll,
      validate,
      async loadAllAndValidate() {
        if (await loadAll()) await validate();
      },
      async reloadSkills() {
        try {
          await ordered(order, 'skills', api.GetSkills, (s) => setSkills(keepListIfSame(s ?? [])));
        } catch {
          // keep the previous list
        }
      },
      loadTemplates() {
        api
          .GetTemplates()
          .then((t) => setTemplates(keepIfSame(t ?? [])))
          .catch(ignore);
      },
      onSaved: (skill) => setSkills((cur) => cur.map((s) => (s.path === skill.path ? skill : s))),
      addCreated: (skill) => setSkills((cur) => [skill, ...cur]),
      now: () => latest.current,
    };
  });
  return { ...state, ...actions };
}
