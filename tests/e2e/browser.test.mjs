// The real front end in a real browser against the real back end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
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

test('the first screen draws only with the preloaded fonts, each fetched once', async () => {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  const fonts = [];
  page.on('request', (r) => {
    if (r.resourceType() === 'font' || /\.woff2?(\?|$)/.test(r.url())) fonts.push(new URL(r.url()).pathname);
  });
  await page.goto(web.url);
  await page.locator('[data-testid="skill-row"]', { hasText: 'Fixture Reviewer' }).waitFor({ timeout: 15000 });
  await page.evaluate(() => document.fonts.ready);
  const preloaded = await page.evaluate(() =>
    [...document.querySelectorAll('link[rel="preload"][as="font"]')].map((l) => new URL(l.href).pathname),
  );
  assert.ok(preloaded.length > 0, 'no font is preloaded');
  // A font the first screen uses but the page does not preload is fetched
  // late; a preload the font load cannot reuse is fetched twice.
  assert.deepEqual([...fonts].sort(), [...preloaded].sort());
  // And the preloaded faces are the ones in use.
  const loaded = await page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').length);
  assert.ok(loaded >= preloaded.length, `${loaded} faces loaded for ${preloaded.length} preloads`);
  await page.close();
});

test('the API refuses requests without the token', async () => {
  const r = await fetch(web.origin + '/api/call', {
    method: 'POST',
    body: JSON.stringify({ method: 'GetSkills', args: [] }),
  });
  assert.equal(r.status, 403);
  // The page itself is the public bundle: served without any credential,
  // and never setting a cookie.
  const page = await fetch(web.origin + '/');
  assert.equal(page.status, 200);
  assert.equal(page.headers.get('set-cookie'), null);
});

test('a page on another loopback port sees no cookie and no token', async () => {
  // Another local server, as any program on this machine could run.
  const seen = [];
  const other = createServer((req, res) => {
    seen.push(req.headers.cookie ?? '');
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>other</title><p>other page</p>');
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  const otherUrl = `http://127.0.0.1:${other.address().port}/`;
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const bad = [];
    page.on('response', (r) => {
      if (r.url().startsWith(web.origin) && r.status() >= 400) bad.push(`${r.status()} ${r.url()}`);
    });
    page.on('requestfailed', (r) => bad.push(`failed ${r.url()}`));
    await page.goto(web.url);
    await page.getByText('Fixture Reviewer').first().waitFor();
    // Every script, style and font of the page loaded without a cookie.
    assert.deepEqual(bad, []);
    assert.equal(await page.evaluate(() => document.cookie), '');
    assert.deepEqual(await context.cookies(), []);

    const snoop = await context.newPage();
    await snoop.goto(otherUrl);
    // The other page calls the bridge with whatever credentials the browser has.
    const status = await snoop.evaluate(async (origin) => {
      try {
        const r = await fetch(origin + '/api/call', {
          method: 'POST',
          credentials: 'include',
          mode: 'no-cors',
          body: JSON.stringify({ method: 'GetSkills', args: [] }),
        });
        return r.type;
      } catch (e) {
        return String(e);
      }
    }, web.origin);
    assert.equal(status, 'opaque');
    // The page and whatever else the browser asked that server for (its icon).
    assert.ok(seen.length >= 1);
    for (const cookie of seen) assert.equal(cookie, '');
  } finally {
    await context.close();
    await new Promise((r) => other.close(r));
  }
  // The bridge refused that call: a tokenless request is answered 403 from
  // its head, so nothing ran (checked the same way from here).
  const r = await fetch(web.origin + '/api/call', {
    method: 'POST',
    headers: { Cookie: `qb_token=${web.token}` },
    body: JSON.stringify({ method: 'GetSkills', args: [] }),
  });
  assert.equal(r.status, 403);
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
