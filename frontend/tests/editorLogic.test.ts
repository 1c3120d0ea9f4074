import { EditorSelection, EditorState } from '@codemirror/state';
import { describe, expect, it } from 'vitest';
import { renderMarkdown } from '../src/components/MarkdownPreview';
import { TOOLBAR_BUTTONS, toolbarTransaction, type ToolbarAction } from '../src/lib/editorActions';
import { highlightLanguage } from '../src/lib/editorSetup';
import { countText, parseFrontmatter, shortenPath, stripFrontmatter, utf8Length } from '../src/lib/editorText';
import { buildFileTree, type FileTreeEntry } from '../src/lib/fileTree';
import { detectLanguage, isMarkdownPath, languageLabel } from '../src/lib/language';
import { fieldsToSend, metadataRows, normaliseFieldName } from '../src/lib/metadata';
import { buildTargetPath, createErrorText, extensionFor, fileNameFor, replaceFileName, slugify } from '../src/lib/newSkill';

describe('language by file name', () => {
  it.each([
    ['/h/a.json', 'json', 'JSON'],
    ['/h/A.JSON', 'json', 'JSON'],
    ['/h/c.yaml', 'yaml', 'YAML'],
    ['/h/c.yml', 'yaml', 'YAML'],
    ['/h/Cargo.toml', 'toml', 'TOML'],
    ['/h/r.md', 'markdown', 'Markdown'],
    ['/h/r.markdown', 'markdown', 'Markdown'],
    ['/h/r.mdc', 'markdown', 'Markdown'],
    ['/h/README.MDX', 'markdown', 'Markdown'],
    ['/h/p/.cursorrules', 'text', 'Text'],
    ['/h/p/.CursorIgnore', 'text', 'Text'],
    ['/h/p/.windsurfrules', 'text', 'Text'],
    ['/h/p/Makefile', 'text', 'Text'],
    ['/h/scripts/run.py', 'python', 'Python'],
    ['/h/scripts/setup.sh', 'shell', 'Shell'],
    ['/h/scripts/x.unknown', 'text', 'Text'],
    // The extension runs from the last "." of the whole path.
    ['/h/dir.json/notes', 'text', 'Text'],
    ['/h/v1.2/.cursorrules', 'text', 'Text'],
  ])('%s is %s', (path, lang, label) => {
    expect(detectLanguage(path)).toBe(lang);
    expect(languageLabel(path)).toBe(label);
    expect(isMarkdownPath(path)).toBe(lang === 'markdown');
  });

  it('highlights by editor language, everything unknown as Markdown', () => {
    expect(['json', 'yaml', 'python', 'markdown', 'toml', 'text', 'shell'].map(highlightLanguage)).toEqual([
      'json',
      'yaml',
      'python',
      'markdown',
      'markdown',
      'markdown',
      'markdown',
    ]);
  });
});

function shape(e: FileTreeEntry): unknown {
  return e.kind === 'file' ? e.name : { [e.name]: e.children.map(shape) };
}

describe('buildFileTree', () => {
  it('nests folders by relPath, reusing folders and keeping list order', () => {
    const aux = (rel: string) => ({ path: `/s/${rel}`, relPath: rel, type: 'other' });
    const tree = buildFileTree([aux('refs/a/b.md'), aux('run.sh'), aux('refs/c.md'), aux('refs/a/d.md')]);
    expect(tree.children.map(shape)).toEqual([{ refs: [{ a: ['b.md', 'd.md'] }, 'c.md'] }, 'run.sh']);
    const refs = tree.children[0];
    expect(refs.kind === 'folder' && refs.children[1].kind === 'file' && refs.children[1].file.path).toBe('/s/refs/c.md');
  });

  it('is empty for no files', () => {
    expect(buildFileTree([]).children).toEqual([]);
  });
});

describe('text measures', () => {
  it.each([
    ['', { lines: 1, chars: 0, words: 0 }],
    ['one', { lines: 1, chars: 3, words: 1 }],
    ['  two  words \n\nthree\n', { lines: 4, chars: 21, words: 3 }],
    ['\u{1F600} é', { lines: 1, chars: 4, words: 2 }],
  ])('%j', (text, counts) => {
    expect(countText(text)).toEqual(counts);
  });

  it('sizes in UTF-8 bytes', () => {
    expect(utf8Length('é\u{1F600}a')).toBe(2 + 4 + 1);
  });

  it('shortens paths longer than 50 characters to "..." and the last 47', () => {
    const p60 = '/home/user/' + 'x'.repeat(44) + '/a.md';
    expect(p60).toHaveLength(60);
    expect(shortenPath(p60)).toBe('...' + p60.slice(-47));
    expect(shortenPath(p60)).toHaveLength(50);
    const p50 = p60.slice(10);
    expect(shortenPath(p50)).toBe(p50);
  });
});

describe('stripFrontmatter', () => {
  it.each([
    ['---\nname: x\n---\n# Title', '# Title'],
    ['---\r\nname: x\r\n---\r\n# Title', '# Title'],
    ['---\nname: x\n---# Title', '# Title'],
    ['---\n---\nbody', 'body'],
    ['---\na: b\n----\nbody', '-\nbody'],
    ['# No block\n---\nx', '# No block\n---\nx'],
    ['---\nname: x\nnever closed', '---\nname: x\nnever closed'],
    ['--- not a block\n---\nx', '--- not a block\n---\nx'],
  ])('%j', (input, out) => {
    expect(stripFrontmatter(input)).toBe(out);
  });
});

describe('parseFrontmatter', () => {
  it('reads key: value lines like the backend', () => {
    expect(parseFrontmatter('---\nname: "Rev"\ndescription: \'Use when: x\'\n- item\nurl: a:b\n---\nbody')).toEqual({
      name: 'Rev',
      description: 'Use when: x',
      url: 'a:b',
    });
    expect(parseFrontmatter('# none')).toEqual({});
    expect(parseFrontmatter('---\nname: x\n')).toEqual({});
    const odd = parseFrontmatter('---\n__proto__: p\n---\n');
    expect(Object.keys(odd)).toEqual(['__proto__']);
  });
});

function apply(doc: string, anchor: number, head: number, action: ToolbarAction) {
  const state = EditorState.create({ doc, selection: EditorSelection.single(anchor, head) });
  const next = state.update(toolbarTransaction(state, action)).state;
  const sel = next.selection.main;
  return { doc: next.doc.toString(), selected: next.sliceDoc(sel.from, sel.to), from: sel.from, to: sel.to };
}

function action(title: string): ToolbarAction {
  const b = TOOLBAR_BUTTONS.find((x) => x.title === title || x.title.startsWith(`${title} (`));
  if (!b) throw new Error(title);
  return b.action;
}

describe('toolbar actions', () => {
  it('has the fourteen buttons in order', () => {
    expect(TOOLBAR_BUTTONS.map((b) => b.label)).toEqual([
      'B', 'I', 'S', '`', 'H1', 'H2', 'H3', '\u2014', '\u2022', '1.', '\u2610', '>', '{ }', '\u{1F517}',
    ]);
    expect(TOOLBAR_BUTTONS[0].title).toBe('Bold (Cmd+B in editor)');
  });

  it.each([
    ['Bold', 'ab', 1, 1, 'a**text**b', 'text'],
    ['Bold', 'a word b', 2, 6, 'a **word** b', 'word'],
    ['Italic', 'x', 0, 1, '*x*', 'x'],
    ['Strikethrough', 'x', 0, 1, '~~x~~', 'x'],
    ['Inline code', '', 0, 0, '`text`', 'text'],
    ['Link', 'see docs', 4, 8, 'see [docs](url)', 'docs'],
    // A backwards selection wraps the same text.
    ['Link', 'see docs', 8, 4, 'see [docs](url)', 'docs'],
  ])('%s wraps and selects the inner text (%j)', (title, doc, a, h, out, selected) => {
    const r = apply(doc, a, h, action(title));
    expect(r.doc).toBe(out);
    expect(r.selected).toBe(selected);
  });

  it.each([
    ['Heading 1', 'one\ntwo', 6, 6, 'one\n# two'],
    ['Heading 2', 'one\ntwo', 4, 4, 'one\n## two'],
    ['Heading 3', 'x', 1, 1, '### x'],
    ['Bullet list', 'a\nb', 0, 3, '- a\nb'],
    ['Numbered list', 'a', 0, 0, '1. a'],
    ['Checkbox', 'a', 1, 1, '- [ ] a'],
    ['Blockquote', '# a', 2, 3, '> # a'],
  ])('%s prefixes the line of the selection start (%j)', (title, doc, a, h, out) => {
    expect(apply(doc, a, h, action(title)).doc).toBe(out);
  });

  it('prefixing twice doubles the prefix and the selection moves with its text', () => {
    const state = EditorState.create({ doc: 'item', selection: EditorSelection.single(0, 4) });
    const once = state.update(toolbarTransaction(state, action('Bullet list'))).state;
    const twice = once.update(toolbarTransaction(once, action('Bullet list'))).state;
    expect(twice.doc.toString()).toBe('- - item');
    expect(twice.sliceDoc(twice.selection.main.from, twice.selection.main.to)).toBe('item');
  });

  it('the horizontal rule at the very start leaves the cursor after it', () => {
    const r = apply('', 0, 0, action('Horizontal rule'));
    expect(r.doc).toBe('\n---\n');
    expect([r.from, r.to]).toEqual([5, 5]);
  });

  it('the code block replaces the selection and selects the placeholder', () => {
    const r = apply('a SEL b', 2, 5, action('Code block'));
    expect(r.doc).toBe('a \n```\ntext\n```\n b');
    expect(r.selected).toBe('text');
    expect(r.from).toBe(2 + 5);
  });
});

describe('metadata rules', () => {
  it.each([
    ['  Allowed   Tools  ', 'allowed_tools'],
    ['Model', 'model'],
    ['a\tb\nc', 'a_b_c'],
    ['   ', ''],
  ])('normalises %j to %j', (typed, key) => {
    expect(normaliseFieldName(typed)).toBe(key);
  });

  it('orders leading keys, placeholders only without frontmatter, then sorted others', () => {
    const fields = { zeta: '1', description: 'd', tool: 'cursor', Alpha: '2', beta: '3' };
    expect(metadataRows(fields, true)).toEqual({ leading: ['description'], placeholders: [], others: ['Alpha', 'beta', 'zeta'] });
    expect(metadataRows({}, false)).toEqual({ leading: [], placeholders: ['name', 'description'], others: [] });
    expect(metadataRows({ name: 'n' }, false).placeholders).toEqual(['description']);
  });

  it('never sends the read-only keys', () => {
    expect(fieldsToSend({ name: 'n', tool: 'cursor', category: 'rule', model: '' })).toEqual({ name: 'n', model: '' });
  });
});

describe('new-skill paths', () => {
  it.each([
    ['My Rule!', 'my-rule-'],
    ['Code Review', 'code-review'],
    ['a.b_c-D', 'a.b_c-d'],
    [' x ', '-x-'],
    ['Ünïcode', '-n-code'],
  ])('slug of %j is %j', (name, slug) => {
    expect(slugify(name)).toBe(slug);
  });

  it('picks the extension by tool', () => {
    expect(['cursor', 'aider', 'claude-code', 'kiro', 'unknown'].map(extensionFor)).toEqual(['.mdc', '.yml', '.md', '.md', '.md']);
  });

  it('builds and rewrites target paths', () => {
    expect(buildTargetPath('/p', '.cursor/rules', fileNameFor('Code Review', 'cursor', 'x.mdc'))).toBe('/p/.cursor/rules/code-review.mdc');
    expect(buildTargetPath('/p', '', fileNameFor('', 'aider', 'CONVENTIONS.md'))).toBe('/p/CONVENTIONS.md');
    expect(replaceFileName('/p/.cursor/rules/code-review.mdc', fileNameFor('Code Review', 'aider', ''))).toBe(
      '/p/.cursor/rules/code-review.yml',
    );
    expect(replaceFileName('bare', 'n.md')).toBe('n.md');
  });

  it('shows the error text, or a fixed text when there is none', () => {
    expect(createErrorText('file exists')).toBe('file exists');
    expect(createErrorText(new Error('boom'))).toBe('boom');
    expect(createErrorText('')).toBe('Failed to create skill');
    expect(createErrorText(null)).toBe('Failed to create skill');
  });
});

describe('preview rendering', () => {
  it('drops the frontmatter and renders the rest', () => {
    const html = renderMarkdown('---\nname: x\n---\n# Title\n');
    expect(html).toBe('<h1>Title</h1>');
  });

  it.each([
    '<script>window.__pwned = 1</script>',
    '<img src="x" onerror="window.__pwned = 1">',
    '[click](javascript:window.__pwned=1)',
    '<a href="javascript:alert(1)">x</a>',
    '<svg><script>alert(1)</script><circle onload="alert(1)"/></svg>',
    '<iframe src="javascript:alert(1)"></iframe>',
    '<object data="x"></object><embed src="x">',
    '<div onclick="alert(1)" style="x">hi</div>',
    '<form action="javascript:alert(1)"><input onfocus="alert(1)" autofocus></form>',
  ])('sanitises %j', (md) => {
    const html = renderMarkdown(md);
    const box = document.createElement('div');
    box.innerHTML = html;
    const all = [box, ...box.querySelectorAll('*')];
    for (const el of all) {
      expect(['SCRIPT', 'IFRAME', 'OBJECT', 'EMBED']).not.toContain(el.tagName);
      for (const attr of el.getAttributeNames()) {
        expect(attr.startsWith('on')).toBe(false);
        expect(el.getAttribute(attr)).not.toMatch(/^\s*javascript:/i);
      }
    }
  });
});
