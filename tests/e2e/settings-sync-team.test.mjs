// The Sync and Team sections of the settings in a real browser against the
// real back end: a team server on 127.0.0.1 refuses wrong tokens and serves
// one managed file to the right one; Disconnect asks first. Screenshots of
// both sections in both themes at two window sizes go to the build
// directory.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, makeHome, removeHome, startWeb, launchBrowser } from './lib.mjs';

const TOKEN = 'qb-team-token-4d2c9e';
const MANAGED = '.claude/agents/team-review.md';

let home, web, browser, team;

function startTeamServer() {
  const server = createServer((req, res) => {
    const auth = req.headers.authorization ?? '';
    if (auth === 'Bearer other-org-token') {
      res.writeHead(403, { 'Content-Type': 'application/json' }).end('{"error":"token belongs to another organisation"}');
      return;
    }
    if (auth !== `Bearer ${TOKEN}`) {
      res.writeHead(401).end('{"error":"bad token"}');
      return;
    }
    res.setHeader('Content-Type', 'application/json');
    if (req.url.startsWith('/api/v1/auth/me')) {
      res.end(JSON.stringify({ id: 'u1', email: 'ann@example.test', name: 'Ann', role: 'member', org_id: 'org-1' }));
    } else if (req.url.startsWith('/api/v1/sync/changes')) {
      res.end(JSON.stringify([{ path: MANAGED, sha256: 'abc', version: 4, tool: 'claude-code', category: 'agent',
        name: 'team-review', updated_at: '2025-01-01T00:00:00Z', deleted: false }]));
    } else if (req.url.startsWith('/api/v1/sync/pull/')) {
      res.end(JSON.stringify({ path: MANAGED, content: '---\nname: Team Review\n---\n# Team review\n', sha256: 'abc',
        version: 4, tool: 'claude-code', category: 'agent', name: 'team-review' }));
    } else {
      res.writeHead(404).end('{}');
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  home = makeHome({ '.claude/agents/mine.md': '---\nname: Mine\n---\n# Mine\n' });
  team = await startTeamServer();
  web = await startWeb(home);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.stop();
  await new Promise((r) => (team ? team.close(r) : r()));
  removeHome(home);
});

const tid = (id) => `[data-testid="${id}"]`;

async function openSettings(width, height, theme) {
  const page = await browser.newPage({ viewport: { width, height } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(web.url);
  await page.locator(tid('skill-row')).first().waitFor({ timeout: 15000 });
  await page.click(tid('open-settings'));
  await page.locator(tid('settings-view')).waitFor();
  await page.click(tid(`theme-${theme}`));
  return { page, errors };
}

async function shoot(page, section, name) {
  await page.locator(tid(section)).scrollIntoViewIfNeeded();
  await page.evaluate((id) => document.querySelector(`[data-testid="${id}"]`).scrollIntoView({ block: 'start' }), section);
  await page.screenshot({ path: join(buildDir, name) });
}

test('team: wrong tokens show the back end\'s error, the right one brings the managed file with its lock, Disconnect asks', async () => {
  const { page, errors } = await openSettings(1200, 800, 'dark');
  const server = `http://127.0.0.1:${team.address().port}/`;
  await page.locator(tid('settings-team')).scrollIntoViewIfNeeded();
  assert.equal(await page.getAttribute(tid('team-token'), 'type'), 'password');

  for (const [token, words] of [
    ['wrong-token', 'connect failed: authentication failed: invalid or expired token'],
    ['other-org-token', 'connect failed: API error (403): {"error":"token belongs to another organisation"}'],
  ]) {
    await page.fill(tid('team-server'), server);
    await page.fill(tid('team-token'), token);
    await page.click(tid('team-connect'));
    await page.locator(tid('team-connect-error'), { hasText: words }).waitFor();
    assert.equal(await page.locator(tid('team-connect-error')).innerText(), words);
  }
  await shoot(page, 'settings-team', 'settings-team-error-dark-1200.png');

  await page.fill(tid('team-token'), TOKEN);
  await page.click(tid('team-connect'));
  await page.locator(`${tid('team-section')}[data-state="connected"]`).waitFor();
  assert.equal(await page.locator(tid('team-org')).innerText(), "Ann's Org");
  assert.equal(await page.locator(tid('team-server-url')).innerText(), server);
  await page.locator(tid('team-file-count'), { hasText: '1 managed file' }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator(tid('team-last-sync')).innerText(), 'just now');
  assert.ok(existsSync(join(home, MANAGED)));
  assert.ok(!(await page.content()).includes(TOKEN), 'the token is never shown again');
  await page.click(tid('team-files-toggle'));
  const row = page.locator(`${tid('team-file')}[data-path="${MANAGED}"]`);
  assert.match(await row.innerText(), /^\s*~\/\.claude\/agents\/team-review\.md\s*v4/u);
  assert.equal(await row.locator('[title="Managed by team"] svg').getAttribute('data-glyph'), 'lock');
  // The sidebar lists the file with its lock as soon as the pass ended.
  const sideRow = page.locator(`${tid('skill-row')}[data-path="${join(home, MANAGED)}"]`);
  await sideRow.locator(tid('mark-lock')).waitFor({ timeout: 15000 });
  await shoot(page, 'settings-team', 'settings-team-dark-1200.png');

  let asked = 0;
  page.once('dialog', (d) => {
    asked++;
    void d.dismiss();
  });
  await page.click(tid('team-disconnect'));
  assert.equal(asked, 1);
  assert.equal(await page.getAttribute(tid('team-section'), 'data-state'), 'connected');
  page.once('dialog', (d) => {
    asked++;
    void d.accept();
  });
  await page.click(tid('team-disconnect'));
  await page.locator(`${tid('team-section')}[data-state="disconnected"]`).waitFor();
  assert.equal(asked, 2);
  assert.equal(await page.inputValue(tid('team-server')), '');
  assert.equal(await page.inputValue(tid('team-token')), '');
  assert.equal((await web.call('GetTeamState')).result.connected, false);
  await sideRow.locator(tid('mark-lock')).waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('relays: a saved list comes back after a reload, a bad address shows its error and is not saved', async () => {
  const self = (await web.call('GetFullPeerID')).result;
  const good = `/ip4/10.9.0.1/tcp/4001/p2p/${self}`;
  const bad = '/ip4/10.9.0.2/tcp/4001';
  const { page, errors } = await openSettings(1200, 800, 'dark');
  await page.locator(tid('sync-relays')).scrollIntoViewIfNeeded();
  assert.equal(await page.inputValue(tid('relays-input')), '');
  assert.equal(await page.isChecked(tid('relays-learn')), true);
  assert.equal(await page.isDisabled(tid('relays-save')), true, 'nothing to save yet');

  await page.fill(tid('relays-input'), `  ${good}\n\n`);
  await page.click(tid('relays-learn'));
  await page.click(tid('relays-save'));
  await page.locator(tid('relays-saved')).waitFor();
  assert.deepEqual((await web.call('GetSyncRelays')).result.relays, [good]);
  assert.equal((await web.call('GetSyncRelays')).result.learn, false);

  await page.reload();
  await page.locator(tid('skill-row')).first().waitFor({ timeout: 15000 });
  await page.click(tid('open-settings'));
  await page.locator(tid('sync-relays')).scrollIntoViewIfNeeded();
  await page.waitForFunction((sel) => document.querySelector(sel)?.value !== '', tid('relays-input'));
  assert.equal(await page.inputValue(tid('relays-input')), good);
  assert.equal(await page.isChecked(tid('relays-learn')), false);

  await page.fill(tid('relays-input'), `${good}\n${bad}`);
  await page.click(tid('relays-save'));
  await page.locator(tid('relays-error')).waitFor();
  assert.equal(await page.locator(tid('relays-error')).innerText(), `relay address ${bad} must end in /p2p/<peer id>`);
  assert.equal(await page.inputValue(tid('relays-input')), `${good}\n${bad}`, 'the draft stays for fixing');
  assert.deepEqual((await web.call('GetSyncRelays')).result.relays, [good], 'nothing stored');
  await shoot(page, 'sync-relays', 'settings-relays-error-dark-1200.png');
  assert.deepEqual(errors, []);
  await page.close();
});

test('screenshots: Sync and Team sections in both themes at 1200x800 and 900x600', async () => {
  // A connected team, so that the Team section shows its connected form.
  const r = await web.call('ConnectTeam', `http://127.0.0.1:${team.address().port}`, TOKEN);
  assert.equal(r.result.connected, true);
  for (const [w, h] of [[1200, 800], [900, 600]]) {
    const { page, errors } = await openSettings(w, h, 'dark');
    await page.locator(tid('sync-running')).waitFor();
    assert.equal(await page.locator(tid('sync-connected-count')).innerText(), 'Connected to 0 peers');
    assert.match(await page.locator(tid('full-peer-id')).innerText(), /^12D3KooW/);
    await page.locator(`${tid('team-section')}[data-state="connected"]`).waitFor();
    await page.click(tid('team-files-toggle'));
    for (const theme of ['dark', 'light']) {
      await page.click(tid(`theme-${theme}`));
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      await shoot(page, 'settings-sync', `settings-sync-${theme}-${w}.png`);
      await shoot(page, 'sync-relays', `settings-relays-${theme}-${w}.png`);
      await shoot(page, 'settings-team', `settings-team-${theme}-${w}.png`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  }
  await web.call('DisconnectTeam');
});
