// Changes made to the open file by another program, and unsaved text when
// the user moves on: the editor never overwrites the other program's change
// unasked (the "Changed on disk" strip offers Reload, Overwrite and Compare)
// and never drops typed text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, makeHome, removeHome, startWeb, launchBrowser } from './lib.mjs';

const OUTSIDE = '.claude/agents/outside.md';
const OTHER = '.claude/agents/other.md';
const START = '---\nname: Outside Edits\ndescription: d\n---\n\nfirst line\n';

let home, web, browser;

before(async () => {
  home = makeHome({
    [OUTSIDE]: START,
    [OTHER]: '---\nname: Other Skill\ndescription: d\n---\n\nother body\n',
  });
  web = await startWeb(home);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.stop();
  removeHome(home);
});

const disk = (rel) => readFileSync(join(home, rel), 'utf8');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function setTheme(theme) {
  const s = (await web.call('GetSettings')).result;
  const r = await web.call('SaveSettings', { ...s, theme });
  assert.equal(r.error, undefined, r.error);
}

async function openPage(errors, viewport = { width: 1200, height: 800 }) {
  const page = await browser.newPage({ viewport });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(web.url);
  await page.locator('[data-testid="skill-row"]').first().waitFor({ timeout: 15000 });
  return page;
}

async function editSkill(page, name) {
  await page.locator('[data-testid="skill-row"]', { hasText: name }).click();
  await page.locator('[data-testid="skill-editor"]').waitFor({ timeout: 10000 });
  await page.locator('[data-testid="mode-edit"]').click();
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+End');
}

const editorText = (page) => page.locator('.cm-content').innerText();

test('a change made elsewhere shows the strip; Compare, Overwrite and Reload', async () => {
  writeFileSync(join(home, OUTSIDE), START);
  const errors = [];
  const page = await openPage(errors);
  await editSkill(page, 'Outside Edits');
  await page.keyboard.type('typed line');
  // Another program appends while the editor holds unsaved text.
  appendFileSync(join(home, OUTSIDE), 'appended line\n');
  const strip = page.locator('[data-testid="disk-change-strip"]');
  await strip.waitFor({ timeout: 5000 });
  assert.match(await strip.innerText(), /Changed on disk/);
  // Well past the auto-save delay, the other program's line is still there.
  await sleep(3000);
  assert.equal(disk(OUTSIDE), START + 'appended line\n');
  assert.match(await editorText(page), /typed line/);

  await page.locator('[data-testid="disk-compare"]').click();
  const diff = page.locator('[data-testid="disk-diff"]');
  assert.match(await diff.locator('[data-kind="disk"]').innerText(), /appended line/);
  assert.match(await diff.locator('[data-kind="editor"]').innerText(), /typed line/);
  await page.screenshot({ path: join(buildDir, 'disk-change-dark-1200.png') });
  await page.setViewportSize({ width: 900, height: 600 });
  await page.screenshot({ path: join(buildDir, 'disk-change-dark-900.png') });
  await page.setViewportSize({ width: 1200, height: 800 });

  // Overwrite: the editor's text replaces the disk's.
  await page.locator('[data-testid="disk-overwrite"]').click();
  await strip.waitFor({ state: 'detached', timeout: 5000 });
  assert.equal(disk(OUTSIDE), START + 'typed line');

  // A clean editor takes another change by itself.
  appendFileSync(join(home, OUTSIDE), '\nsecond outside\n');
  await page.locator('.cm-content', { hasText: 'second outside' }).waitFor({ timeout: 5000 });
  assert.equal(await strip.count(), 0);

  // Dirty again, changed again: Reload shows the disk's text.
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('discard me');
  writeFileSync(join(home, OUTSIDE), START + 'rewritten elsewhere\n');
  await strip.waitFor({ timeout: 5000 });
  await page.locator('[data-testid="disk-reload"]').click();
  await page.locator('.cm-content', { hasText: 'rewritten elsewhere' }).waitFor({ timeout: 5000 });
  assert.doesNotMatch(await editorText(page), /discard me/);
  assert.equal(await strip.count(), 0);
  assert.equal(await page.locator('[data-testid="unsaved-dot"]').count(), 0);
  await sleep(2500);
  assert.equal(disk(OUTSIDE), START + 'rewritten elsewhere\n');
  assert.deepEqual(errors, []);
  await page.close();
});

test('typing then selecting another skill at once leaves the typed text on disk', async () => {
  writeFileSync(join(home, OUTSIDE), START);
  const errors = [];
  const page = await openPage(errors);
  await editSkill(page, 'Outside Edits');
  await page.keyboard.type('quick words');
  await page.locator('[data-testid="skill-row"]', { hasText: 'Other Skill' }).click();
  await page.locator('[data-testid="skill-editor"][data-path$="other.md"]').waitFor({ timeout: 5000 });
  assert.equal(disk(OUTSIDE), START + 'quick words');
  // And opening a view does the same.
  await editSkill(page, 'Other Skill');
  await page.keyboard.type('before settings');
  await page.locator('[data-testid="open-settings"]').click();
  await page.locator('[data-testid="skill-editor"]').waitFor({ state: 'detached', timeout: 5000 });
  assert.match(disk(OTHER), /other body\nbefore settings$/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the strip in the light theme', async () => {
  writeFileSync(join(home, OUTSIDE), START);
  await setTheme('light');
  try {
    const errors = [];
    const page = await openPage(errors);
    await editSkill(page, 'Outside Edits');
    await page.keyboard.type('typed line');
    appendFileSync(join(home, OUTSIDE), 'appended line\n');
    await page.locator('[data-testid="disk-change-strip"]').waitFor({ timeout: 5000 });
    await page.locator('[data-testid="disk-compare"]').click();
    await page.screenshot({ path: join(buildDir, 'disk-change-light-1200.png') });
    await page.setViewportSize({ width: 900, height: 600 });
    await page.screenshot({ path: join(buildDir, 'disk-change-light-900.png') });
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await setTheme('dark');
  }
});
