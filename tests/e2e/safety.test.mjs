// Actions that move or remove files, and the keyboard walk of the tree, in a
// real browser against the real back end: nothing is hidden or destroyed
// without a question or a way back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, removeHome, startWeb, launchBrowser } from './lib.mjs';

let home, web, browser;

const FILES = {
  '.kiro/steering/one.md': '---\nname: Kiro One\n---\n1\n',
  '.kiro/steering/two.md': '---\nname: Kiro Two\n---\n2\n',
  '.kiro/settings/mcp.json': '{"mcpServers":{}}\n',
  '.claude/agents/alpha.md': '---\nname: Alpha Agent\n---\nA\n',
  '.claude/agents/beta.md': '---\nname: Beta Agent\n---\nB\n',
  '.claude/agents/beta.conflict-20261216-101500.md': '---\nname: Beta Agent\n---\nremote B\n',
  '.claude/skills/gamma/SKILL.md': '---\nname: Gamma Skill\n---\nG\n',
  '.claude/commands/delta.md': '---\nname: Delta Command\n---\nD\n',
  '.cursor/rules/eps.mdc': '---\nname: Eps Rule\n---\nE\n',
  'proj/.claude/agents/local.md': '---\nname: Local Agent\n---\n# Local\n\nproject only\n',
};

before(async () => {
  home = makeHome(FILES);
  web = await startWeb(home);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.stop();
  removeHome(home);
});

const tid = (id) => `[data-testid="${id}"]`;

async function openPage(viewport = { width: 1200, height: 800 }) {
  const page = await browser.newPage({ viewport });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(web.url);
  await page.locator(tid('skill-row')).first().waitFor({ timeout: 15000 });
  return { page, errors };
}

const row = (page, name) => page.locator(tid('skill-row'), { hasText: name });
const group = (page, tool) => page.locator(`${tid('tool-group')}[data-tool="${tool}"]`);

async function until(fn, what) {
  for (let i = 0; i < 100; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

test('disable all asks with the count; the group stays with dimmed rows; Undo and Enable restore the files', async () => {
  const { page, errors } = await openPage();
  const questions = [];
  page.on('dialog', (d) => {
    questions.push(d.message());
    void d.accept();
  });
  await group(page, 'kiro').locator(tid('tool-group-header')).click({ button: 'right' });
  await page.locator(tid('tool-menu')).getByText('Disable all for tool').click();
  await until(async () => (await group(page, 'kiro').locator('[data-disabled]').count()) === 3, 'three disabled Kiro rows');
  assert.match(questions[0], /^Disable 3 files of Kiro\?/);
  for (const rel of ['.kiro/steering/one.md', '.kiro/steering/two.md', '.kiro/settings/mcp.json'])
    assert.equal(existsSync(join(home, rel)), false, rel);
  assert.match(await page.locator(tid('undo-toast')).innerText(), /Disabled 3 files of Kiro/);
  assert.equal(await page.locator(tid('filter-disabled')).innerText(), 'Disabled 3');
  const opacity = await group(page, 'kiro').locator('[data-disabled]').first().evaluate((e) => getComputedStyle(e).opacity);
  assert.equal(opacity, '0.45');

  // The Disabled filter shows only them; the group keeps its menu.
  await page.locator(tid('filter-disabled')).click();
  assert.equal(await page.locator(tid('skill-row')).count(), 3);
  await page.locator(tid('filter-disabled')).click();

  // Undo brings all three back.
  await page.locator(tid('undo-button')).click();
  await until(async () => existsSync(join(home, '.kiro/steering/one.md')), 'undo of disable all');
  await until(async () => (await group(page, 'kiro').locator('[data-disabled]').count()) === 0, 'rows enabled');
  assert.equal(existsSync(join(home, '.kiro/settings/mcp.json')), true);

  // One file: disabled from its menu, enabled from its row.
  await row(page, 'Kiro Two').click({ button: 'right' });
  await page.locator(tid('skill-menu')).getByText('Disable', { exact: true }).click();
  await until(async () => !existsSync(join(home, '.kiro/steering/two.md')), 'single disable');
  assert.match(await page.locator(tid('undo-toast')).innerText(), /Disabled Kiro Two/);
  await row(page, 'Kiro Two').locator(tid('enable-row')).click();
  await until(async () => existsSync(join(home, '.kiro/steering/two.md')), 'enable from the row');
  assert.equal(readFileSync(join(home, '.kiro/steering/two.md'), 'utf8'), FILES['.kiro/steering/two.md']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('shift-click selects the rows on screen between the two, in display order', async () => {
  const { page } = await openPage();
  const claude = group(page, 'claude-code');
  const shown = await claude.locator(tid('skill-row')).evaluateAll((rows) => rows.map((r) => r.dataset.path));
  assert.ok(shown.length >= 4, shown.join());
  await claude.locator(tid('skill-row')).nth(1).click();
  await claude.locator(tid('skill-row')).nth(3).click({ modifiers: ['Shift'] });
  const selected = await page.locator(`${tid('skill-row')}[data-selected]`).evaluateAll((rows) => rows.map((r) => r.dataset.path));
  assert.deepEqual(selected, shown.slice(1, 4));
  assert.match(await page.locator(tid('selection-strip')).innerText(), /3 selected/);
  await page.keyboard.press('Escape');
  await page.locator(tid('selection-strip')).waitFor({ state: 'detached' });
  await page.close();
});

test('a conflict copy is listed right after its file and marked', async () => {
  const { page } = await openPage();
  const paths = await group(page, 'claude-code').locator(tid('skill-row')).evaluateAll((rows) => rows.map((r) => r.dataset.path));
  const at = paths.indexOf(join(home, '.claude/agents/beta.md'));
  assert.notEqual(at, -1);
  assert.equal(paths[at + 1], join(home, '.claude/agents/beta.conflict-20261216-101500.md'));
  const copy = page.locator(`${tid('skill-row')}[data-conflict-copy]`);
  assert.equal(await copy.count(), 1);
  assert.equal(await copy.locator(tid('mark-conflict-copy')).getAttribute('title'), 'Conflict copy of beta.md');
  await page.close();
});

test('delete moves the file to the trash; Undo puts it back', async () => {
  const { page } = await openPage();
  const file = join(home, '.claude/commands/delta.md');
  const questions = [];
  page.on('dialog', (d) => {
    questions.push(d.message());
    void d.accept();
  });
  await row(page, 'Delta Command').click({ modifiers: ['Control'] });
  await page.locator(tid('selection-actions')).click();
  await page.locator(tid('selection-menu')).getByText('Move 1 skill to Trash').click();
  await until(async () => !existsSync(file), 'the file to leave');
  assert.deepEqual(questions, ['Move 1 skill to Trash?']);
  const trash = join(home, '.local/share/Trash');
  assert.deepEqual(readdirSync(join(trash, 'files')), ['delta.md']);
  assert.match(readFileSync(join(trash, 'info/delta.md.trashinfo'), 'utf8'), new RegExp(`^\\[Trash Info\\]\\nPath=${file}\\n`));
  await row(page, 'Delta Command').waitFor({ state: 'detached' });
  assert.match(await page.locator(tid('undo-toast')).innerText(), /Moved 1 skill to Trash/);
  await page.locator(tid('undo-button')).click();
  await until(async () => existsSync(file), 'the file to come back');
  assert.equal(readFileSync(file, 'utf8'), FILES['.claude/commands/delta.md']);
  assert.deepEqual(readdirSync(join(trash, 'files')), []);
  await row(page, 'Delta Command').waitFor();
  await page.close();
});

test('the welcome screen pins a project that stays, and its local skill opens', async () => {
  const { page, errors } = await openPage();
  await web.nextDirectory(join(home, 'proj'));
  await page.getByText('Add a project directory').click();
  const item = page.locator(tid('project-item'), { hasText: 'proj' });
  await item.waitFor({ timeout: 10000 });
  assert.deepEqual((await web.call('ListProjects')).result.map((p) => p.path), [join(home, 'proj')]);
  await item.locator(tid('project-row')).click();
  await item.locator(tid('project-local-skill'), { hasText: 'Local Agent' }).click();
  await page.locator(tid('skill-editor')).waitFor({ timeout: 10000 });
  assert.match(await page.locator(tid('skill-editor')).innerText(), /project only/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the tree walks by keyboard: arrows move, Enter opens, Delete asks, Escape clears', async () => {
  const { page } = await openPage();
  assert.equal(await page.locator('[role="tree"]').count(), 1);
  // The sections are items of the same tree: from the one Tab stop down to
  // the pinned project, Enter opens it, its local file opens with Enter.
  const focusedItem = () =>
    page.evaluate(() => {
      const e = document.activeElement;
      return { id: e?.getAttribute('data-testid'), label: e?.getAttribute('aria-label'), path: e?.getAttribute('data-path') };
    });
  await page.locator('[role="treeitem"][tabindex="0"]').focus();
  assert.equal((await focusedItem()).label, 'Collections');
  await page.keyboard.press('ArrowDown');
  assert.equal((await focusedItem()).label, 'Projects');
  await page.keyboard.press('ArrowDown');
  assert.equal((await focusedItem()).id, 'project-row');
  await page.keyboard.press('Enter');
  await page.locator(tid('project-local-skill')).waitFor({ timeout: 10000 });
  assert.equal(await page.locator(tid('project-row')).getAttribute('aria-expanded'), 'true');
  await page.keyboard.press('ArrowDown');
  assert.equal((await focusedItem()).path, join(home, 'proj/.claude/agents/local.md'));
  await page.keyboard.press('Enter');
  await page.locator(tid('skill-editor')).waitFor({ timeout: 10000 });
  assert.match(await page.locator(tid('skill-editor')).innerText(), /project only/);
  // Left climbs back to the project, and closes it.
  await page.locator(`${tid('project-local-skill')}`).first().focus();
  await page.keyboard.press('ArrowLeft');
  assert.equal((await focusedItem()).id, 'project-row');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.locator(tid('project-row')).getAttribute('aria-expanded'), 'false');
  const first = page.locator(`${tid('tool-group-header')}`).first();
  await first.focus();
  assert.equal(await first.getAttribute('aria-expanded'), 'true');
  // Left closes the group, Right opens it again.
  await page.keyboard.press('ArrowLeft');
  assert.equal(await first.getAttribute('aria-expanded'), 'false');
  await page.keyboard.press('ArrowRight');
  assert.equal(await first.getAttribute('aria-expanded'), 'true');
  // Down past the kind heading to the first row, then Enter opens it.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  const focused = await page.evaluate(() => document.activeElement?.getAttribute('data-path'));
  assert.ok(focused, 'a row has the focus');
  await page.keyboard.press('Enter');
  await page.locator(tid('skill-editor')).waitFor({ timeout: 10000 });
  assert.equal(await page.locator(`${tid('skill-row')}[data-active]`).getAttribute('data-path'), focused);
  // Delete asks before moving anything; declining keeps the file.
  const questions = [];
  page.on('dialog', (d) => {
    questions.push(d.message());
    void d.dismiss();
  });
  await page.locator(`${tid('skill-row')}[data-path="${focused}"]`).focus();
  await page.keyboard.press('Delete');
  await until(async () => questions.length === 1, 'the question');
  assert.equal(questions[0], 'Move 1 skill to Trash?');
  assert.equal(existsSync(focused), true);
  // Escape closes an open menu and clears the selection.
  await page.locator(`${tid('skill-row')}[data-path="${focused}"]`).click({ modifiers: ['Control'] });
  await page.locator(tid('selection-strip')).waitFor();
  await page.locator(`${tid('skill-row')}[data-path="${focused}"]`).click({ button: 'right' });
  await page.locator(tid('skill-menu')).waitFor();
  await page.locator(`${tid('skill-row')}[data-path="${focused}"]`).focus();
  await page.keyboard.press('Escape');
  await page.locator(tid('skill-menu')).waitFor({ state: 'detached' });
  await page.locator(tid('selection-strip')).waitFor({ state: 'detached' });
  // Shortcut hints name Ctrl, not the Mac symbol.
  assert.doesNotMatch(await page.locator('body').innerText(), /\u2318/);
  await page.close();
});

test('new skill proposes the tool\'s own place and warns before creating elsewhere', async () => {
  const { page } = await openPage();
  await page.locator(tid('sidebar')).getByText('+ New Skill').click();
  await page.locator(tid('new-skill-name')).fill('Code Review ');
  const path = page.locator(tid('new-skill-path'));
  await until(async () => (await path.inputValue()) === join(home, '.claude/skills/code-review/SKILL.md'), 'the Claude place');
  await page.locator(tid('new-skill-tool')).selectOption('cursor');
  await until(async () => (await path.inputValue()) === join(home, '.cursor/rules/code-review.mdc'), 'the Cursor place');
  const outside = join(home, 'code-review.md');
  await path.fill(outside);
  await page.locator(tid('new-skill-create')).click();
  await page.locator(tid('new-skill-error')).waitFor();
  assert.match(await page.locator(tid('new-skill-error')).innerText(), /Nothing scans this place/);
  assert.equal(existsSync(outside), false);
  assert.equal(await page.locator(tid('new-skill-create')).innerText(), 'Create anyway');
  await path.fill(join(home, '.cursor/rules/code-review.mdc'));
  await page.locator(tid('new-skill-create')).click();
  await page.locator(tid('new-skill-dialog')).waitFor({ state: 'detached' });
  assert.equal(existsSync(join(home, '.cursor/rules/code-review.mdc')), true);
  await page.close();
});

// The dialog closes once the rename is done and listed; a refusal it shows
// instead fails the test with its text. Roomy: the sanitizer build is slow.
async function renameClosed(page) {
  const closed = page.locator(tid('rename-dialog')).waitFor({ state: 'detached', timeout: 30000 }).then(() => '');
  const refused = page.locator(tid('rename-error')).waitFor({ timeout: 30000 }).then(() => page.locator(tid('rename-error')).innerText());
  const why = await Promise.any([closed, refused]);
  assert.equal(why, '', `the rename was refused: ${why}`);
}

test('F2 renames a file and a skill folder; a taken name is refused and nothing is overwritten', async () => {
  const { page, errors } = await openPage();
  const alpha = join(home, '.claude/agents/alpha.md');
  const beta = join(home, '.claude/agents/beta.md');
  await row(page, 'Alpha Agent').click();
  await page.locator(tid('skill-editor')).waitFor({ timeout: 10000 });
  await row(page, 'Alpha Agent').focus();
  await page.keyboard.press('F2');
  const input = page.locator(tid('rename-input'));
  await input.waitFor();
  assert.equal(await input.inputValue(), 'alpha.md');
  // The stem is selected: typing replaces the name and keeps ".md".
  await page.keyboard.type('beta');
  assert.equal(await input.inputValue(), 'beta.md');
  await page.keyboard.press('Enter');
  await page.locator(tid('rename-error')).waitFor({ timeout: 10000 });
  assert.equal(await page.locator(tid('rename-error')).innerText(), `${beta} already exists`);
  assert.equal(readFileSync(beta, 'utf8'), FILES['.claude/agents/beta.md']);
  assert.equal(existsSync(alpha), true);
  // Escape leaves everything as it was.
  await page.keyboard.press('Escape');
  await page.locator(tid('rename-dialog')).waitFor({ state: 'detached' });
  assert.equal(existsSync(alpha), true);

  await row(page, 'Alpha Agent').focus();
  await page.keyboard.press('F2');
  await input.fill('first.md');
  await page.keyboard.press('Enter');
  await renameClosed(page);
  const first = join(home, '.claude/agents/first.md');
  assert.equal(existsSync(alpha), false);
  assert.equal(readFileSync(first, 'utf8'), FILES['.claude/agents/alpha.md']);
  // The open editor follows the file; the focus stays on its row.
  await until(async () => (await page.locator(`${tid('skill-row')}[data-active]`).getAttribute('data-path')) === first, 'the renamed row active');
  await until(async () => (await page.evaluate(() => document.activeElement?.getAttribute('data-path'))) === first, 'focus on the renamed row');

  // A skill folder is renamed by its folder, from the row menu.
  await row(page, 'Gamma Skill').click({ button: 'right' });
  await page.locator(tid('skill-menu')).getByText('Rename...').click();
  assert.equal(await input.inputValue(), 'gamma');
  await input.fill('gamma-two');
  await page.keyboard.press('Enter');
  await renameClosed(page);
  assert.equal(existsSync(join(home, '.claude/skills/gamma')), false);
  assert.equal(readFileSync(join(home, '.claude/skills/gamma-two/SKILL.md'), 'utf8'), FILES['.claude/skills/gamma/SKILL.md']);
  await until(async () => (await row(page, 'Gamma Skill').getAttribute('data-path')) === join(home, '.claude/skills/gamma-two/SKILL.md'), 'the folder row');
  assert.deepEqual(errors, []);
  await page.close();
});

test('at 900x600 the metadata panel folds by itself and leaves the text its room; it opens again and is remembered in a large window', async () => {
  const { page, errors } = await openPage({ width: 900, height: 600 });
  // The user left it open last time.
  await page.evaluate(() => localStorage.setItem('qb.metadataCollapsed', '0'));
  await page.reload();
  await row(page, 'Beta Agent').first().click();
  await page.locator(tid('mode-edit')).click();
  await page.locator('.cm-content').waitFor({ timeout: 10000 });
  const box = (sel) => page.locator(sel).first().boundingBox();
  assert.equal(await page.locator(tid('metadata-toggle')).innerText(), 'Show');
  assert.equal(await page.locator(tid('metadata-field')).count(), 0);
  let text = await box('.cm-scroller');
  assert.ok(text.width >= 420 && text.height >= 380, `folded: ${JSON.stringify(text)}`);
  // Opened again, the fields scroll rather than squeeze the text.
  await page.locator(tid('metadata-toggle')).click();
  await page.locator(tid('metadata-field')).first().waitFor();
  text = await box('.cm-scroller');
  assert.ok(text.width >= 420 && text.height >= 280, `open: ${JSON.stringify(text)}`);
  // Opening it in a cramped window does not change the remembered choice.
  assert.equal(await page.evaluate(() => localStorage.getItem('qb.metadataCollapsed')), '0');
  // In a large window the remembered choice applies, and a fold there is remembered.
  await page.setViewportSize({ width: 1200, height: 800 });
  await page.locator(tid('metadata-field')).first().waitFor();
  await page.locator(tid('metadata-toggle')).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('qb.metadataCollapsed')), '1');
  await page.reload();
  await row(page, 'Beta Agent').first().click();
  await page.locator(tid('metadata-panel')).waitFor({ timeout: 10000 });
  assert.equal(await page.locator(tid('metadata-toggle')).innerText(), 'Show');
  assert.deepEqual(errors, []);
  await page.close();
});
