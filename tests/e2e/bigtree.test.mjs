// A home of 2,000 files in a real browser: the sidebar draws only the rows
// in view, yet scrolling reaches and opens the last file, the keyboard walk
// (End, Home, arrows) goes through rows not drawn, and each row tells its
// place in its set. Screenshots of the scrolled list in both themes and two
// window sizes go to the build directory, or QB_SHOTS_DIR when set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { buildDir, makeHome, removeHome, startWeb, launchBrowser } from './lib.mjs';

let home, web, browser;
const tid = (id) => `[data-testid="${id}"]`;
const shotsDir = process.env.QB_SHOTS_DIR || buildDir;

// 500 each of agents, commands and folder skills of one tool, 500 rules of
// another.
before(async () => {
  const files = {};
  for (let i = 1; i <= 2000; i++) {
    const n = String(i).padStart(4, '0');
    const rel = [`.claude/agents/agent-${n}.md`, `.claude/commands/command-${n}.md`, `.cursor/rules/rule-${n}.mdc`, `.claude/skills/skill-${n}/SKILL.md`][i % 4];
    files[rel] = `---\nname: item-${n}\ndescription: Use when reviewing code\n---\n\n# Item ${n}\n`;
  }
  home = makeHome(files);
  web = await startWeb(home);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.stop();
  removeHome(home);
});

async function openPage(viewport = { width: 1200, height: 800 }) {
  const page = await browser.newPage({ viewport });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(web.url);
  await page.locator(tid('skill-row')).first().waitFor({ timeout: 20000 });
  return { page, errors };
}

const drawnRows = (page) => page.locator(tid('skill-row')).count();
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return {
      testid: el?.getAttribute('data-testid'),
      path: el?.getAttribute('data-path'),
      text: el?.textContent,
      place: [el?.getAttribute('aria-level'), el?.getAttribute('aria-posinset'), el?.getAttribute('aria-setsize')],
    };
  });
// The focused item lies inside the tree's visible box.
const focusedInView = (page) =>
  page.evaluate(() => {
    const t = document.querySelector('[data-testid="sidebar-tree"]').getBoundingClientRect();
    const r = document.activeElement.getBoundingClientRect();
    return r.top >= t.top - 1 && r.bottom <= t.bottom + 1;
  });

test('2,000 files: a window of rows is drawn; scrolling to the bottom reaches and opens the last file', async () => {
  const { page, errors } = await openPage();
  assert.equal(await page.locator(`${tid('tool-group-header')}[data-tool="claude-code"] ${tid('tool-count')}`).innerText(), '1500');
  const first = await drawnRows(page);
  assert.ok(first > 10 && first < 120, `${first} rows drawn`);

  await page.locator(tid('sidebar-tree')).evaluate((t) => (t.scrollTop = t.scrollHeight));
  const last = page.locator(`${tid('skill-row')}[aria-posinset="500"][data-path*="/.cursor/rules/"]`);
  await last.waitFor();
  assert.ok((await drawnRows(page)) < 120);
  const place = await last.evaluate((el) => [el.getAttribute('aria-level'), el.getAttribute('aria-posinset'), el.getAttribute('aria-setsize')]);
  assert.deepEqual(place, ['3', '500', '500']);
  assert.ok((await last.getAttribute('data-path')).includes('/.cursor/rules/'));
  const name = (await last.innerText()).trim();
  await last.click();
  await page.locator(tid('editor-header')).waitFor({ timeout: 10000 });
  assert.match(await page.locator(tid('editor-header')).innerText(), new RegExp(name));
  assert.equal(await last.getAttribute('data-active'), 'true');
  assert.deepEqual(errors, []);
  await page.close();
});

test('2,000 files: End, Home and arrows walk rows not drawn, each scrolled into view', async () => {
  const { page, errors } = await openPage();
  await page.locator(`${tid('tool-group-header')}[data-tool="claude-code"]`).focus();
  await page.keyboard.press('End');
  let f = await focused(page);
  assert.equal(f.testid, 'skill-row');
  assert.ok(f.path.includes('/.cursor/rules/'), f.path);
  assert.deepEqual(f.place, ['3', '500', '500']);
  assert.ok(await focusedInView(page));
  const lastPath = f.path;

  await page.keyboard.press('ArrowUp');
  f = await focused(page);
  assert.deepEqual(f.place, ['3', '499', '500']);
  await page.keyboard.press('ArrowDown');
  assert.equal((await focused(page)).path, lastPath);

  // Left to the kind, then the tool, far above: scrolled to, not drawn before.
  await page.keyboard.press('ArrowLeft');
  f = await focused(page);
  assert.equal(f.testid, 'category-header');
  assert.ok(await focusedInView(page));
  await page.keyboard.press('ArrowUp');
  f = await focused(page);
  assert.equal(f.testid, 'tool-group-header');
  assert.deepEqual(f.place, ['1', '2', '2']);
  // Up from the second tool's header: the last of the first tool's files.
  await page.keyboard.press('ArrowUp');
  f = await focused(page);
  assert.deepEqual(f.place, ['3', '500', '500']);
  assert.ok(f.path.includes('/.claude/commands/'), f.path);
  assert.ok(await focusedInView(page));

  // Home leaves the tools' list for the first item of the column.
  await page.keyboard.press('Home');
  assert.notEqual((await focused(page)).testid, 'skill-row');
  assert.ok(await focusedInView(page));

  // A long walk down by arrows stays on consecutive rows, each in view.
  await page.locator(`${tid('tool-group-header')}[data-tool="claude-code"]`).focus();
  for (let i = 0; i < 62; i++) await page.keyboard.press('ArrowDown');
  f = await focused(page);
  assert.deepEqual(f.place.slice(0, 2), ['3', '61']);
  assert.ok(await focusedInView(page));
  assert.ok((await drawnRows(page)) < 120);
  // Enter opens the focused file.
  await page.keyboard.press('Enter');
  await page.locator(tid('editor-header')).waitFor({ timeout: 10000 });
  assert.match(await page.locator(tid('editor-header')).innerText(), new RegExp(f.text.trim()));
  assert.deepEqual(errors, []);
  await page.close();
});

for (const theme of ['dark', 'light']) {
  for (const vp of [{ width: 1200, height: 800 }, { width: 900, height: 600 }]) {
    test(`2,000-row sidebar in ${theme} at ${vp.width}x${vp.height}`, async () => {
      const settings = (await web.call('GetSettings')).result;
      await web.call('SaveSettings', { ...settings, theme });
      const { page, errors } = await openPage(vp);
      await page.locator(`html[data-theme="${theme}"]`).waitFor({ timeout: 15000 });
      // Scrolled to where the first tool's kinds meet, the rows fill the view.
      const header = page.locator(tid('category-header'), { hasText: 'Skills' });
      await page.locator(tid('sidebar-tree')).evaluate((t) => {
        const list = t.querySelector('[data-testid="skill-tree"]');
        const at = list.getBoundingClientRect().top - t.getBoundingClientRect().top + t.scrollTop;
        t.scrollTop = at + 28 + 22 + 500 * 24 - 150;
      });
      await header.waitFor();
      const box = await page.locator(tid('sidebar-tree')).boundingBox();
      const rows = await page.locator(tid('skill-row')).evaluateAll((els) =>
        els.map((e) => e.getBoundingClientRect()).filter((r) => r.height > 0),
      );
      // No gap: drawn rows cover the view from top to bottom.
      assert.ok(rows.some((r) => r.top <= box.y + 30) && rows.some((r) => r.bottom >= box.y + box.height - 30));
      await page.screenshot({ path: join(shotsDir, `shots-bigtree-${theme}-${vp.width}x${vp.height}.png`) });
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
}
