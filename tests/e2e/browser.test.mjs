// The real front end in a real browser against the real back end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { buildDir, makeHome, removeHome, startWeb, launchBrowser } from './lib.mjs';

let home, web, browser;

before(async () => {
  home = makeHome({
    '.claude/agents/review.md': '---\nname: Fixture Reviewer\ndescription: Reviews code\n---\n\n# Review\n\nLook for bugs.\n',
    '.cursor/rules/style.mdc': '---\nname: Style Rules\ndescription: d\n---\nUse tabs.\n',
  });
  web = await startWeb(home);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.stop();
  removeHome(home);
});

test('the page shows the fixture skills and opens one', async () => {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(web.url);
  const row = page.locator('[data-testid="skill-row"]', { hasText: 'Fixture Reviewer' });
  await row.waitFor({ timeout: 15000 });
  assert.equal(await page.locator('[data-testid="skill-row"]', { hasText: 'Style Rules' }).count(), 1);
  await row.click();
  await page.locator('[data-testid="skill-editor"]').waitFor({ timeout: 10000 });
  assert.match(await page.locator('[data-testid="skill-editor"]').innerText(), /Look for bugs/);
  await page.screenshot({ path: join(buildDir, 'browser.png') });
  assert.deepEqual(errors, []);
  // Opening a file records it as recent through the bridge.
  let recent;
  for (let i = 0; i < 50; i++) {
    recent = (await web.call("GetRecent")).result.files;
    if (recent && recent.length) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(recent[0].path, join(home, '.claude/agents/review.md'));
  await page.close();
});

test('the API refuses requests without the token', async () => {
  const r = await fetch(web.origin + '/api/call', {
    method: 'POST',
    body: JSON.stringify({ method: 'GetSkills', args: [] }),
  });
  assert.equal(r.status, 403);
  const page = await fetch(web.origin + '/');
  assert.equal(page.status, 403);
});

test('events reach the page: a new file appears after skills-changed', async () => {
  const page = await browser.newPage();
  await page.goto(web.url);
  await page.locator('[data-testid="skill-row"]', { hasText: 'Fixture Reviewer' }).waitFor({ timeout: 15000 });
  // Creating a project pins it and emits "skills-changed", on which the page reloads.
  const created = await web.call('CreateSkill', join(home, '.claude/agents/fresh.md'), 'claude-code', 'Fresh Agent');
  assert.equal(created.error, undefined);
  const pinned = await web.call('AddProject', join(home, 'proj'), 'Proj');
  assert.equal(pinned.error, undefined);
  await page.locator('[data-testid="skill-row"]', { hasText: 'Fresh Agent' }).waitFor({ timeout: 15000 });
  await page.close();
});
