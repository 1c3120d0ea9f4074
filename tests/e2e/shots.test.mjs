// Screenshots of the views that draw symbols, in both themes and two window
// sizes, with checks that nothing is drawn outside the window: the sidebar
// with disabled rows, a menu opened near the bottom edge, the editor with
// its metadata panel, the conflict diff, the new-skill dialog, the keyboard
// focus on a project row and a rename in progress; the dialogs' fields use
// the page's font. The images go to the build directory, or QB_SHOTS_DIR
// when set (shots-*.png), for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { buildDir, makeHome, removeHome, startWeb, launchBrowser } from './lib.mjs';

let home, web, browser;
const tid = (id) => `[data-testid="${id}"]`;

before(async () => {
  const files = {
    '.claude/agents/review.md': '---\nname: Reviewer\ndescription: Reviews code\nmodel: opus\n---\n\n# Review\n\nLook for `a_very_long_inline_code_span_that_goes_on_and_on_and_on_without_any_break_at_all`.\n',
    '.claude/skills/pdf/SKILL.md': '---\nname: PDF Tools\ndescription: d\n---\nPDF\n',
    '.claude/commands/ship.md': '---\nname: Ship\ndescription: d\n---\nship\n',
    '.kiro/steering/product.md': '# Product\n',
    '.kiro/steering/tech.md': '# Tech\n',
    '.cursor/rules/style.mdc': '---\nname: Style\ndescription: d\n---\nx\n',
    '.quillbay/sync-state.json': JSON.stringify({
      files: {},
      localId: '',
      conflicts: [
        {
          path: '~/.claude/agents/review.md',
          localHash: 'a'.repeat(64),
          remoteHash: 'b'.repeat(64),
          remotePeer: '12D3KooWJfixturePeer',
          detectedAt: 1700000000,
          localContent: '# Review\n\nLook for bugs.\nCheck tests.\n',
          remoteContent: '# Review\n\nLook for bugs and typos.\nCheck tests.\nAsk for docs.\n',
        },
      ],
    }),
  };
  files['proj/.claude/agents/local.md'] = '---\nname: Local\ndescription: d\n---\nx\n';
  for (let i = 0; i < 14; i++) files[`.claude/agents/extra-${String(i).padStart(2, '0')}.md`] = `---\nname: Extra ${i}\ndescription: d\n---\nx\n`;
  home = makeHome(files);
  web = await startWeb(home);
  browser = await launchBrowser();
  await web.call('DisableSkill', join(home, '.kiro/steering/tech.md'), 'kiro');
  await web.call('AddProject', join(home, 'proj'), 'proj');
});

const shotsDir = process.env.QB_SHOTS_DIR || buildDir;

after(async () => {
  await browser?.close();
  await web?.stop();
  removeHome(home);
});

async function inside(page, selector, vp) {
  const b = await page.locator(selector).boundingBox();
  assert.ok(b, selector);
  assert.ok(b.x >= 0 && b.y >= 0 && b.x + b.width <= vp.width && b.y + b.height <= vp.height, `${selector} ${JSON.stringify(b)} in ${vp.width}x${vp.height}`);
}

const fontsOf = (page, ids) =>
  page.evaluate((list) => list.map((id) => getComputedStyle(document.querySelector(`[data-testid="${id}"]`)).fontFamily), ids);
const uiFont = async (page, n) => Array(n).fill(await page.evaluate(() => getComputedStyle(document.body).fontFamily));

// Rows out of view are not drawn: the tree is scrolled, as a user would,
// until the row is there.
async function rowInTree(page, text) {
  const row = page.locator(tid('skill-row'), { hasText: text });
  for (let i = 0; i < 40 && (await row.count()) === 0; i++) {
    await page.locator(tid('sidebar-tree')).evaluate((t) => {
      t.scrollTop += 120;
    });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  }
  return row;
}

for (const theme of ['dark', 'light']) {
  for (const vp of [{ width: 1200, height: 800 }, { width: 900, height: 600 }]) {
    test(`screens in ${theme} at ${vp.width}x${vp.height}`, async () => {
      const settings = (await web.call('GetSettings')).result;
      await web.call('SaveSettings', { ...settings, theme });
      const page = await browser.newPage({ viewport: vp });
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(web.url);
      await page.locator(`html[data-theme="${theme}"]`).waitFor({ timeout: 15000 });
      await page.locator(tid('skill-row')).first().waitFor({ timeout: 15000 });
      const name = (what) => join(shotsDir, `shots-${what}-${theme}-${vp.width}x${vp.height}.png`);
      // No document-level sideways scrolling anywhere.
      const sideways = () => page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);

      // The big group folded, so the disabled Kiro row shows.
      const claude = page.locator(`${tid('tool-group')}[data-tool="claude-code"] ${tid('tool-group-header')}`);
      await claude.click();
      await page.locator(`${tid('skill-row')}[data-disabled]`).first().waitFor();
      await page.screenshot({ path: name('sidebar') });
      await claude.click();

      // Keyboard focus on a project row, reached from the tree's Tab stop.
      await page.locator('[role="treeitem"][tabindex="0"]').focus();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'project-row');
      await page.screenshot({ path: name('sidebar-keys') });

      // A rename in progress.
      await (await rowInTree(page, 'Ship')).focus();
      await page.keyboard.press('F2');
      await page.keyboard.type('release');
      await inside(page, tid('rename-dialog') + ' form', vp);
      // Dialog fields and buttons write in the page's own font.
      assert.deepEqual(await fontsOf(page, ['rename-input', 'rename-cancel', 'rename-commit']), await uiFont(page, 3));
      await page.screenshot({ path: name('rename') });
      await page.keyboard.press('Escape');
      await page.locator(tid('rename-dialog')).waitFor({ state: 'detached' });

      // A menu opened near the bottom edge stays inside the window.
      await page.locator(tid('skill-row')).first().dispatchEvent('contextmenu', { clientX: vp.width - 40, clientY: vp.height - 8, button: 2 });
      await page.locator(tid('skill-menu')).waitFor();
      await inside(page, tid('skill-menu'), vp);
      await page.screenshot({ path: name('menu') });
      await page.keyboard.press('Escape');
      await page.locator(tid('skill-menu')).waitFor({ state: 'detached' });

      await page.locator(tid('skill-row'), { hasText: 'Reviewer' }).click();
      await page.locator(tid('skill-editor')).waitFor({ timeout: 10000 });
      await page.locator(tid('metadata-panel')).waitFor({ timeout: 10000 });
      // Open, as a user would reopen it in a small window.
      if ((await page.locator(tid('metadata-toggle')).innerText()) === 'Show') await page.locator(tid('metadata-toggle')).click();
      await page.locator(tid('metadata-field')).first().waitFor();
      assert.equal(await sideways(), false);
      await page.screenshot({ path: name('editor') });

      await page.click(tid('conflict-review'));
      await page.locator(tid('conflict-diff')).waitFor();
      await inside(page, tid('conflict-resolver'), vp);
      assert.match(await page.locator(tid('conflict-diff')).innerText(), /\+ Ask for docs\./);
      await page.screenshot({ path: name('conflict') });
      await page.click(tid('conflict-resolver-close'));

      await page.keyboard.press('Control+n');
      await page.locator(tid('new-skill-dialog')).waitFor();
      await page.locator(tid('new-skill-name')).fill('Code Review');
      await page.waitForFunction(() => (document.querySelector('[data-testid="new-skill-path"]')?.value ?? '').endsWith('/SKILL.md'));
      await inside(page, tid('new-skill-panel'), vp);
      assert.deepEqual(
        await fontsOf(page, ['new-skill-name', 'new-skill-tool', 'new-skill-browse', 'new-skill-cancel', 'new-skill-create']),
        await uiFont(page, 5),
      );
      await page.screenshot({ path: name('new-skill') });
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
}
