// The skill editor, metadata panel, preview and new-skill dialog in a real
// browser against the real back end, checking the files on disk through the
// API.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { buildDir, makeHome, removeHome, startWeb, launchBrowser } from './lib.mjs';

const REVIEW = '.claude/agents/review.md';
const SETTINGS = '.claude/settings.json';
const PDF = '.claude/skills/pdf/SKILL.md';
const HOSTILE = '.claude/agents/hostile.md';

const HOSTILE_MD = [
  '---',
  'name: Hostile',
  'description: d',
  '---',
  '# Hostile',
  '',
  '<script>window.__pwned = "script"; fetch("http://127.0.0.2:9/s")</script>',
  '<img src="http://127.0.0.2:9/i.png" onerror="window.__pwned = \'img\'">',
  '<img src="x" onerror="window.__pwned = \'img2\'">',
  '[js link](javascript:window.__pwned=\'link\')',
  '<a id="raw" href="javascript:window.__pwned=\'a\'">raw link</a>',
  '<svg><script>window.__pwned = "svg"</script><image href="x" onerror="window.__pwned=\'svgimg\'"/></svg>',
  '<iframe src="javascript:parent.__pwned=\'iframe\'"></iframe>',
  '<iframe srcdoc="<script>parent.__pwned=1</script>"></iframe>',
  '<object data="javascript:window.__pwned=\'object\'"></object>',
  '<details open ontoggle="window.__pwned=\'toggle\'">x</details>',
  '<div style="background:url(http://127.0.0.2:9/bg.png)" onmouseover="window.__pwned=\'hover\'">hover me</div>',
  '<form action="javascript:window.__pwned=\'form\'"><input autofocus onfocus="window.__pwned=\'focus\'"></form>',
  '',
].join('\n');

let home, web, browser;

before(async () => {
  home = makeHome({
    [REVIEW]: '---\nname: Fixture Reviewer\ndescription: Reviews code\n---\n\n# Review\n\nLook for bugs.\n',
    [SETTINGS]: '{\n  "model": "x"\n}\n',
    [PDF]: '---\nname: PDF Tools\ndescription: Works with PDFs\n---\n\n# PDF\n',
    '.claude/skills/pdf/scripts/run.py': 'def main():\n    print("hi")\n',
    '.claude/skills/pdf/refs/guide.md': '# Guide\n',
    [HOSTILE]: HOSTILE_MD,
  });
  web = await startWeb(home);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.stop();
  removeHome(home);
});

async function onDisk(rel) {
  const r = await web.call('ReadSkillFile', join(home, rel));
  assert.equal(r.error, undefined, r.error);
  return r.result.content;
}

async function waitForDisk(rel, pred, what) {
  let last;
  for (let i = 0; i < 100; i++) {
    last = await onDisk(rel);
    if (pred(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`${what}: file holds ${JSON.stringify(last)}`);
}

async function openPage(errors) {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(web.url);
  await page.locator('[data-testid="skill-row"]').first().waitFor({ timeout: 15000 });
  return page;
}

async function openSkill(page, name) {
  await page.locator('[data-testid="skill-row"]', { hasText: name }).click();
  await page.locator('[data-testid="skill-editor"]').waitFor({ timeout: 10000 });
}

async function setTheme(theme) {
  const s = (await web.call('GetSettings')).result;
  const r = await web.call('SaveSettings', { ...s, theme });
  assert.equal(r.error, undefined, r.error);
}

test('edit, save by Mod-s and auto-save, toolbar, metadata panel', async () => {
  const errors = [];
  const page = await openPage(errors);
  await openSkill(page, 'Fixture Reviewer');
  const editor = page.locator('[data-testid="skill-editor"]');
  assert.equal(await editor.getAttribute('data-mode'), 'preview');
  assert.equal(await page.locator('[data-testid="markdown-preview"] h1').innerText(), 'Review');
  assert.equal(await page.locator('[data-testid="status-language"]').innerText(), 'Markdown');
  await page.screenshot({ path: join(buildDir, 'editor-preview-dark.png') });

  await page.locator('[data-testid="mode-edit"]').click();
  const content = page.locator('.cm-content');
  await content.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('Check tests.');
  await page.locator('[data-testid="unsaved-dot"]').waitFor();
  await page.keyboard.press('Control+s');
  await page.locator('[data-testid="saved-label"]').waitFor();
  await waitForDisk(REVIEW, (t) => t.endsWith('Look for bugs.\nCheck tests.'), 'Mod-s');
  assert.equal(await editor.getAttribute('data-mode'), 'edit');

  // Auto-save after a pause in typing.
  await page.keyboard.type(' More.');
  await page.locator('[data-testid="autosaved-label"]').waitFor({ timeout: 6000 });
  await waitForDisk(REVIEW, (t) => t.endsWith('Check tests. More.'), 'auto-save');

  // Toolbar: Bold with an empty selection inserts **text** with "text" selected.
  await page.keyboard.press('Control+End');
  await page.keyboard.press('Enter');
  await page.locator('[data-testid="toolbar-button"][title="Bold (Cmd+B in editor)"]').click();
  await page.keyboard.type('strong');
  await page.locator('[data-testid="toolbar-button"][title="Heading 2"]').click();
  await page.keyboard.press('Control+s');
  await waitForDisk(REVIEW, (t) => t.endsWith('More.\n## **strong**'), 'toolbar');
  // Mod-b inside the editor bolds and does not open the marketplace.
  await page.keyboard.press('Control+End');
  await page.keyboard.press('Control+b');
  assert.equal(await page.locator('[data-testid="marketplace-view"]').count(), 0);
  await page.keyboard.press('Control+s');
  await waitForDisk(REVIEW, (t) => t.endsWith('## **strong****text**'), 'Mod-b');
  await page.screenshot({ path: join(buildDir, 'editor-edit-dark.png') });

  // Metadata: change a field, add one, remove it.
  const desc = page.locator('[data-testid="metadata-input"][aria-label="description"]');
  await desc.fill('Finds bugs: all of them');
  await desc.press('Enter');
  await waitForDisk(REVIEW, (t) => t.startsWith('---\nname: Fixture Reviewer\ndescription: "Finds bugs: all of them"\n---\n'), 'metadata');
  await page.locator('[data-testid="metadata-saved"]').waitFor();
  // The editor shows the rewritten file and is clean.
  await page.locator('.cm-content', { hasText: 'Finds bugs' }).waitFor();
  assert.equal(await page.locator('[data-testid="unsaved-dot"]').count(), 0);

  await page.locator('[data-testid="metadata-add"]').click();
  await page.locator('[data-testid="metadata-new-name"]').fill('  Allowed   Tools ');
  await page.keyboard.press('Enter');
  await waitForDisk(REVIEW, (t) => t.includes('\nallowed_tools: \n---\n'), 'add field');
  await page.locator('[data-testid="metadata-remove"][title=\'Remove "allowed_tools"\']').click();
  await waitForDisk(REVIEW, (t) => !t.includes('allowed_tools'), 'remove field');
  await page.screenshot({ path: join(buildDir, 'editor-metadata-dark.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('a JSON skill opens in Edit; an auxiliary Python file opens from the Files list', async () => {
  const errors = [];
  const page = await openPage(errors);
  const json = page.locator('[data-testid="skill-row"]', { hasText: 'settings' }).first();
  await json.click();
  const editor = page.locator('[data-testid="skill-editor"]');
  await editor.waitFor();
  assert.equal(await editor.getAttribute('data-mode'), 'edit');
  assert.equal(await page.locator('[data-testid="status-language"]').innerText(), 'JSON');
  assert.equal(await page.locator('[data-testid="mode-switch"]').count(), 0);
  assert.equal(await page.locator('[data-testid="metadata-panel"]').count(), 0);

  await openSkill(page, 'PDF Tools');
  await page.locator('[data-testid="files-toggle"]').click();
  assert.match(await page.locator('[data-testid="files-toggle"]').innerText(), /Files \(2\)/);
  await page.locator('[data-testid="file-tree-file"]', { hasText: 'run.py' }).click();
  await page.locator('[data-testid="editor-title"]', { hasText: 'scripts/run.py' }).waitFor();
  // A script opens in Edit, with no Preview to switch to.
  assert.equal(await editor.getAttribute('data-mode'), 'edit');
  assert.equal(await page.locator('[data-testid="mode-edit"]').count(), 0);
  await page.locator('.cm-content', { hasText: 'def main' }).waitFor();
  // Python highlighting marks the keyword "def" with its own style.
  const defStyled = await page.evaluate(() => {
    const line = document.querySelector('.cm-content .cm-line');
    const span = line && [...line.querySelectorAll('span')].find((s) => s.textContent === 'def');
    return !!span && span.className !== '';
  });
  assert.equal(defStyled, true);
  assert.equal(await page.locator('[data-testid="metadata-panel"]').count(), 0);
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('main()');
  await page.keyboard.press('Control+s');
  await waitForDisk('.claude/skills/pdf/scripts/run.py', (t) => t === 'def main():\n    print("hi")\nmain()', 'aux save');
  await page.locator('[data-testid="editor-title-link"]').click();
  assert.equal(await editor.getAttribute('data-path'), join(home, PDF));
  assert.deepEqual(errors, []);
  await page.close();
});

test('the preview runs nothing from the file and loads nothing from elsewhere', async () => {
  const errors = [];
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  // Anything that would leave the page for another address is recorded and
  // stopped here; the page's policy should keep it from getting this far.
  const foreign = [];
  const attempted = [];
  page.on('request', (r) => {
    if (!r.url().startsWith(web.origin)) attempted.push(r.url());
  });
  await page.route('**/*', (route) => {
    const u = route.request().url();
    if (u.startsWith(web.origin) || u.startsWith('data:')) return route.continue();
    foreign.push(u);
    return route.abort();
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => {
    foreign.push(`dialog: ${d.message()}`);
    void d.dismiss();
  });
  await page.goto(web.url);
  await page.locator('[data-testid="skill-row"]').first().waitFor({ timeout: 15000 });
  await openSkill(page, 'Hostile');
  const preview = page.locator('[data-testid="markdown-preview"]');
  await preview.locator('h1').waitFor();
  await preview.locator('text=hover me').hover();
  await preview.locator('text=raw link').click();
  await preview.locator('text=js link').click();
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const found = await preview.evaluate((el) => {
    const bad = [];
    for (const n of el.querySelectorAll('*')) {
      if (['SCRIPT', 'IFRAME', 'OBJECT', 'EMBED'].includes(n.tagName)) bad.push(n.tagName);
      for (const a of n.getAttributeNames()) {
        if (a.startsWith('on') || /^\s*javascript:/i.test(n.getAttribute(a))) bad.push(`${n.tagName}@${a}`);
      }
    }
    return bad;
  });
  assert.deepEqual(found, []);
  assert.deepEqual(foreign, []);
  // Remote images are only attempted and refused by the policy.
  for (const u of attempted) assert.match(u, /^(http:\/\/127\.0\.0\.2:9\/|data:)/);
  await page.close();
});

test('the new-skill dialog validates, creates blank and from a template', async () => {
  const errors = [];
  const page = await openPage(errors);
  await page.locator('[data-testid="new-skill-button"]').click();
  const dialog = page.locator('[data-testid="new-skill-dialog"]');
  await dialog.waitFor();
  await page.locator('[data-testid="new-skill-create"]').click();
  assert.equal(await page.locator('[data-testid="new-skill-error"]').innerText(), 'Name is required');
  await page.locator('[data-testid="new-skill-name"]').fill('Code Review');
  // The tool's own place is proposed; without any path there is nothing to create.
  await page.waitForFunction(
    (want) => document.querySelector('[data-testid="new-skill-path"]')?.value === want,
    join(home, '.claude/skills/code-review/SKILL.md'),
  );
  await page.locator('[data-testid="new-skill-path"]').fill('');
  await page.keyboard.press('Enter');
  assert.equal(
    await page.locator('[data-testid="new-skill-error"]').innerText(),
    'Path is required. Click Browse to select a directory.',
  );
  await page.locator('[data-testid="new-skill-tool"]').selectOption('cursor');
  const proj = join(home, 'proj');
  await web.nextDirectory(proj);
  await page.locator('[data-testid="new-skill-browse"]').click();
  const pathInput = page.locator('[data-testid="new-skill-path"]');
  const subdir = (await web.call('GetDefaultSubdir', 'cursor')).result;
  const cursorPath = subdir ? `${proj}/${subdir}/code-review.mdc` : `${proj}/code-review.mdc`;
  await page.waitForFunction(
    (want) => document.querySelector('[data-testid="new-skill-path"]')?.value === want,
    cursorPath,
  );
  await page.locator('[data-testid="new-skill-tool"]').selectOption('claude-code');
  const claudePath = cursorPath.replace(/code-review\.mdc$/, 'code-review.md');
  await page.waitForFunction((want) => document.querySelector('[data-testid="new-skill-path"]')?.value === want, claudePath);
  await page.screenshot({ path: join(buildDir, 'editor-dialog-dark.png') });
  // Nothing scans the chosen folder: a warning first, then Create anyway.
  await page.locator('[data-testid="new-skill-create"]').click();
  await page.locator('[data-testid="new-skill-error"]', { hasText: 'Nothing scans this place' }).waitFor();
  await page.locator('[data-testid="new-skill-create"]', { hasText: 'Create anyway' }).click();
  await dialog.waitFor({ state: 'detached' });
  const editor = page.locator('[data-testid="skill-editor"]');
  await page.waitForFunction((p) => document.querySelector('[data-testid="skill-editor"]')?.dataset.path === p, claudePath);
  assert.equal(await onDisk(claudePath.slice(home.length + 1)), '---\nname: Code Review\ndescription: Describe this skill\n---\n\n# Code Review\n\n');
  assert.equal(await editor.getAttribute('data-mode'), 'preview');

  // From a template, into a path typed by hand; a second create there fails.
  const target = join(home, '.cursor/rules/py.mdc');
  for (const expectError of [false, true]) {
    await page.locator('[data-testid="new-skill-button"]').click();
    await page.locator('[data-testid="template-card"][data-id="cursor-rule-python"]').click();
    assert.equal(await page.locator('[data-testid="new-skill-name"]').inputValue(), 'Cursor Rule (Python)');
    assert.equal(await page.locator('[data-testid="new-skill-tool"]').inputValue(), 'cursor');
    await page.locator('[data-testid="new-skill-name"]').fill('Py Rules');
    // The tool's place for the name is proposed first; typing over the field
    // before it lands would race the proposal (fill selects, then types).
    await page.waitForFunction(
      (want) => document.querySelector('[data-testid="new-skill-path"]')?.value === want,
      join(home, '.cursor/rules/py-rules.mdc'),
    );
    await pathInput.fill(target);
    await page.locator('[data-testid="new-skill-create"]').click();
    if (!expectError) {
      await dialog.waitFor({ state: 'detached' });
      assert.match(await onDisk('.cursor/rules/py.mdc'), /^# Python Rules/);
    } else {
      const err = page.locator('[data-testid="new-skill-error"]');
      // Under the sanitizers the scan the page runs after the first create
      // can hold the bridge for a while.
      await err.waitFor({ timeout: 60000 });
      assert.notEqual((await err.innerText()).trim(), '');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('screenshots in the light theme', async () => {
  await setTheme('light');
  try {
    const errors = [];
    const page = await openPage(errors);
    await openSkill(page, 'Fixture Reviewer');
    await page.locator('[data-testid="markdown-preview"] h1').waitFor();
    await page.screenshot({ path: join(buildDir, 'editor-preview-light.png') });
    await page.locator('[data-testid="mode-edit"]').click();
    await page.locator('.cm-content').waitFor();
    await page.screenshot({ path: join(buildDir, 'editor-edit-light.png') });
    await page.locator('[data-testid="new-skill-button"]').click();
    await page.locator('[data-testid="template-card"]').first().click();
    await page.screenshot({ path: join(buildDir, 'editor-dialog-light.png') });
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await setTheme('dark');
  }
});
