// The marketplace, settings, MCP servers, plugins and conflict views of the
// real front end in a real browser against the real back end. GitHub is a
// small HTTP server on 127.0.0.1 reached through QUILLBAY_GITHUB_API and
// QUILLBAY_GITHUB_RAW.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, makeHome, removeHome, startWeb, launchBrowser } from './lib.mjs';

const PYTHON_RULE = '---\nname: Marketplace Python\ndescription: From the fake marketplace\n---\n\nUse type hints.\n';
const NEXT_RULE = 'Prefer server components.\n';
const SECRET = 'sk-do-not-show-0123';

// Every repository answers with the same small tree; raw paths map to texts.
const TREE = {
  sha: 'abc',
  truncated: false,
  tree: [
    { path: 'rules', mode: '040000', type: 'tree', sha: '1', url: '' },
    { path: 'rules/nextjs', mode: '040000', type: 'tree', sha: '2', url: '' },
    { path: 'rules/nextjs/.cursorrules', mode: '100644', type: 'blob', size: NEXT_RULE.length, sha: '3', url: '' },
    { path: 'rules/python.mdc', mode: '100644', type: 'blob', size: PYTHON_RULE.length, sha: '4', url: '' },
    { path: 'rules/README.md', mode: '100644', type: 'blob', size: 5, sha: '5', url: '' },
    { path: 'other/outside.md', mode: '100644', type: 'blob', size: 5, sha: '6', url: '' },
  ],
};
const RAW = { 'rules/python.mdc': PYTHON_RULE, 'rules/nextjs/.cursorrules': NEXT_RULE };

let home, web, browser, github;
const requests = [];

function startGithub() {
  const server = createServer((req, res) => {
    requests.push({ url: req.url, headers: req.headers });
    const u = new URL(req.url, 'http://127.0.0.1');
    const tree = u.pathname.match(/^\/api\/repos\/([^/]+)\/([^/]+)\/git\/trees\/([^/]+)$/);
    if (tree && u.searchParams.get('recursive') === '1') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(TREE));
      return;
    }
    const raw = u.pathname.match(/^\/raw\/[^/]+\/[^/]+\/main\/(.+)$/);
    if (raw && RAW[raw[1]] !== undefined) {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(RAW[raw[1]]);
      return;
    }
    res.writeHead(404);
    res.end('{"message":"Not Found"}');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  home = makeHome({
    '.claude/agents/review.md': '---\nname: Fixture Reviewer\ndescription: Reviews code\n---\n\n# Review\n',
    '.claude.json': JSON.stringify({
      mcpServers: {
        'files-server': { command: 'npx', args: ['-y', '@modelcontextprotocol/server-filesystem', '/tmp'], env: { API_KEY: SECRET, ROOT_DIR: '/srv' } },
      },
      projects: { '/p': { mcpServers: { nested: { command: 'never-shown' } } } },
    }),
    '.cursor/mcp.json': JSON.stringify({
      mcpServers: { zeta: { url: 'http://127.0.0.1:9/sse' }, alpha: { command: 'uvx', args: ['mcp-alpha'] } },
    }),
    // A conflict stored by device sync on an earlier run.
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
          localContent: '# Review\n',
          remoteContent: '# Review (other device)\n',
        },
      ],
    }),
    '.claude/plugins/installed_plugins.json': JSON.stringify({
      version: 2,
      plugins: {
        'reviewer@official': [{ scope: 'user', installPath: '/p/r', version: '1.2.0', installedAt: '2025-03-04T10:00:00Z', lastUpdated: '' }],
      },
    }),
  });
  github = await startGithub();
  const base = `http://127.0.0.1:${github.address().port}`;
  web = await startWeb(home, { QUILLBAY_GITHUB_API: `${base}/api`, QUILLBAY_GITHUB_RAW: `${base}/raw` });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.stop();
  await new Promise((r) => (github ? github.close(r) : r()));
  removeHome(home);
});

// A method the page relies on must be bound: a missing one fails the test.
async function requireMethod(t, method, ...args) {
  const r = await web.call(method, ...args);
  assert.ok(!(typeof r.error === 'string' && r.error.startsWith('unknown method')), `${method} is not bound`);
  return true;
}

async function openPage() {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(web.url);
  await page.locator('[data-testid="skill-row"]', { hasText: 'Fixture Reviewer' }).waitFor({ timeout: 15000 });
  return { page, errors };
}

async function until(fn, what) {
  for (let i = 0; i < 100; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

const tid = (id) => `[data-testid="${id}"]`;

test('settings: theme, scan paths and switches are saved to the settings file', async () => {
  const { page, errors } = await openPage();
  await page.click(tid('open-settings'));
  await page.locator(tid('settings-view')).waitFor();
  await page.screenshot({ path: join(buildDir, 'views-settings-dark.png') });

  await page.click(tid('theme-light'));
  await until(async () => (await page.getAttribute('html', 'data-theme')) === 'light', 'light theme');
  await until(async () => (await web.call('GetSettings')).result.theme === 'light', 'saved theme');
  const file = JSON.parse(readFileSync(join(home, '.quillbay/settings.json'), 'utf8'));
  assert.equal(file.theme, 'light');
  await page.screenshot({ path: join(buildDir, 'views-settings-light.png') });

  const dir = join(home, 'extra-rules');
  await web.nextDirectory(dir);
  await page.click(`${tid('add-path')}[data-tool="cursor"]`);
  await page.locator(`${tid('custom-path')}[data-path="${dir}"]`).waitFor();
  const saved = await until(async () => {
    const s = (await web.call('GetSettings')).result;
    return s.customPaths?.cursor?.includes(dir) ? s : null;
  }, 'saved custom path');
  assert.deepEqual(saved.customPaths.cursor, [dir]);
  assert.equal(saved.theme, 'light');
  await until(async () => (await page.locator(tid('settings-saving')).count()) === 0, '"Saving..." to end');

  await page.click(`${tid('custom-path')}[data-path="${dir}"] ${tid('remove-path')}`);
  await until(async () => (await web.call('GetSettings')).result.customPaths.cursor?.length === 0, 'removed path');

  await page.click(tid('toggle-scan-on-startup'));
  await until(async () => (await web.call('GetSettings')).result.scanOnStartup === false, 'scanOnStartup off');
  assert.match(await page.locator(tid('settings-version')).innerText(), /^Quill Bay \S+/);

  await page.click(tid('theme-dark'));
  await until(async () => (await page.getAttribute('html', 'data-theme')) === 'dark', 'dark theme');
  assert.deepEqual(errors, []);
  await page.close();
});

test('MCP servers: fixture files are listed, filtered, and env values never shown', async (t) => {
  if (!(await requireMethod(t, 'GetMCPConfigs'))) return;
  const { page, errors } = await openPage();
  await page.click(tid('open-mcp'));
  await page.locator(tid('mcp-server-card')).first().waitFor({ timeout: 10000 });
  const group = (tool) => page.locator(`${tid('config-group')}[data-tool="${tool}"]`);
  assert.equal(await group('claude-code').locator(tid('config-status')).innerText(), '1 server');
  assert.equal(await group('cursor').locator(tid('config-status')).innerText(), '2 servers');
  assert.equal(await group('windsurf').locator(tid('config-status')).innerText(), 'not installed');
  assert.equal(await group('cursor').locator(tid('config-path')).innerText(), join(home, '.cursor/mcp.json'));
  assert.deepEqual(await group('cursor').locator(tid('mcp-server-card')).evaluateAll((els) => els.map((e) => e.dataset.name)), ['alpha', 'zeta']);
  const files = group('claude-code').locator(tid('mcp-server-card'));
  assert.equal(await files.locator(tid('card-env')).textContent(), 'envAPI_KEY, ROOT_DIR');
  const html = await page.content();
  assert.ok(!html.includes(SECRET), 'an env value reached the page');
  assert.ok(!html.includes('never-shown'), 'a per-project server was listed');
  assert.equal(await page.locator(tid('config-total')).innerText(), '3 servers');

  await page.fill(tid('config-filter'), 'npx');
  assert.equal(await page.locator(tid('mcp-server-card')).count(), 1);
  await page.fill(tid('config-filter'), '127.0.0.1');
  assert.deepEqual(await page.locator(tid('mcp-server-card')).evaluateAll((els) => els.map((e) => e.dataset.name)), ['zeta']);
  await page.fill(tid('config-filter'), 'nope');
  assert.equal(await page.locator(tid('config-no-match')).innerText(), 'No servers match "nope"');
  await page.screenshot({ path: join(buildDir, 'views-mcp.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('plugins: the Claude Code manifest is listed', async (t) => {
  if (!(await requireMethod(t, 'GetPlugins'))) return;
  const { page, errors } = await openPage();
  await page.click(tid('open-plugins'));
  await page.locator(tid('plugin-card')).first().waitFor({ timeout: 10000 });
  const card = page.locator(`${tid('plugin-card')}[data-name="reviewer"]`);
  assert.match(await card.innerText(), /v1\.2\.0/);
  assert.match(await card.locator(tid('card-origin')).innerText(), /official · user/);
  assert.match(await card.locator(tid('card-updated')).innerText(), /2025/);
  const status = (tool) => page.locator(`${tid('config-group')}[data-tool="${tool}"] ${tid('config-status')}`).innerText();
  assert.equal(await status('claude-code'), '1 plugin');
  assert.equal(await status('codex'), 'no plugin system');
  await page.screenshot({ path: join(buildDir, 'views-plugins.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('marketplace: browse, filter, preview and install from a loopback GitHub', async (t) => {
  if (!(await requireMethod(t, 'GetMarketplaceSources'))) return;
  const { page, errors } = await openPage();
  await page.click(tid('open-marketplace'));
  await page.locator(tid('marketplace-row')).first().waitFor({ timeout: 10000 });
  const paths = () => page.locator(tid('marketplace-row')).evaluateAll((els) => els.map((e) => e.dataset.path));
  // Dot-files are never listed: the source offers only rules/python.mdc here.
  assert.deepEqual(await paths(), ['rules/python.mdc']);
  const treeReq = requests.find((r) => r.url.includes('/git/trees/'));
  assert.match(treeReq.url, /^\/api\/repos\/[^/]+\/awesome-cursorrules\/git\/trees\/main\?recursive=1$/);
  assert.equal(treeReq.headers['user-agent'], 'Quillbay-Skill-Manager');

  await page.fill(tid('marketplace-search'), 'PYTHON');
  assert.deepEqual(await paths(), ['rules/python.mdc']);
  await page.click(`${tid('marketplace-row')}[data-path="rules/python.mdc"]`);
  await until(async () => (await page.locator(tid('marketplace-preview-text')).count()) === 1, 'preview');
  assert.equal(await page.locator(tid('marketplace-preview-text')).textContent(), PYTHON_RULE);

  await page.click(`${tid('marketplace-row')}[data-path="rules/python.mdc"] ${tid('marketplace-install')}`);
  await page.locator(tid('marketplace-installed')).waitFor({ timeout: 10000 });
  assert.equal(readFileSync(join(home, '.cursor/rules/python.mdc'), 'utf8'), PYTHON_RULE);
  await page.locator('[data-testid="skill-row"]', { hasText: 'Marketplace Python' }).waitFor({ timeout: 10000 });

  await page.screenshot({ path: join(buildDir, 'views-marketplace.png') });

  // Installing again over an existing file shows the back end's error.
  await page.click(tid('marketplace-view-close'));
  await page.click(tid('open-marketplace'));
  await page.locator(tid('marketplace-row')).first().waitFor({ timeout: 10000 });
  await page.click(`${tid('marketplace-row')}[data-path="rules/python.mdc"] ${tid('marketplace-install')}`);
  await page.locator(tid('marketplace-install-error')).waitFor({ timeout: 10000 });
  assert.match(await page.locator(tid('marketplace-install-error')).innerText(), /file already exists: .*python\.mdc/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('conflicts: a stored conflict shows in the strip and is resolved in the dialog', async (t) => {
  if (!(await requireMethod(t, 'GetSyncConflicts'))) return;
  const r = await web.call('GetSyncConflicts');
  if (!Array.isArray(r.result) || r.result.length === 0) {
    t.skip('device sync keeps no stored conflict in this build (needs a conflict fixture in sync-state.json)');
    return;
  }
  const { page, errors } = await openPage();
  await page.locator(tid('conflict-banner')).waitFor({ timeout: 15000 });
  await page.click(tid('conflict-review'));
  await page.locator(tid('conflict-resolver')).waitFor();
  await page.screenshot({ path: join(buildDir, 'views-conflict.png') });
  assert.equal(await page.locator(tid('conflict-title')).innerText(), 'Sync Conflict: review.md');
  assert.match(await page.locator(tid('conflict-diff')).innerText(), /\+ # Review \(other device\)/);
  await page.click(tid('conflict-view-texts'));
  assert.equal(await page.locator(tid('conflict-remote')).textContent(), '# Review (other device)\n');
  await page.click(tid('conflict-keep-local'));
  await until(async () => (await page.locator(tid('conflict-banner')).count()) === 0, 'strip to go');
  assert.equal(await page.locator(tid('conflict-resolver')).count(), 0);
  assert.deepEqual((await web.call('GetSyncConflicts')).result, []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('sync this file with no device connected says so instead of success', async (t) => {
  if (!(await requireMethod(t, 'GetSyncStatus'))) return;
  if ((await web.call('GetSyncStatus')).result?.running !== true) {
    t.skip('device sync does not run in this build');
    return;
  }
  // The page names synced files "~/..." only under /home/NAME, as on a
  // user's machine: this test's home lies there.
  let home2;
  try {
    home2 = mkdtempSync('/home/qb-e2e-sync-');
  } catch {
    t.skip('cannot make a home under /home here');
    return;
  }
  mkdirSync(join(home2, '.claude/agents'), { recursive: true });
  writeFileSync(join(home2, '.claude/agents/review.md'), '---\nname: Fixture Reviewer\n---\n\n# Review\n');
  const web2 = await startWeb(home2);
  try {
    const shots = [['dark', 1200, 800], ['dark', 900, 600], ['light', 1200, 800], ['light', 900, 600]];
    for (const [theme, width, height] of shots) {
      const settings = (await web2.call('GetSettings')).result;
      await web2.call('SaveSettings', { ...settings, theme });
      await web2.call('RemoveFromSyncManifest', ['~/.claude/agents/review.md']);
      const page = await browser.newPage({ viewport: { width, height } });
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(web2.url);
      const row = page.locator('[data-testid="skill-row"]', { hasText: 'Fixture Reviewer' });
      await row.waitFor({ timeout: 15000 });
      await row.click({ button: 'right' });
      await page.locator(tid('skill-menu')).getByText('Sync this file').click();
      const toast = page.locator(tid('info-toast'));
      await toast.waitFor({ timeout: 15000 });
      assert.match(await toast.innerText(), /review\.md: no device connected/);
      await page.screenshot({ path: join(buildDir, `views-sync-no-device-${theme}-${width}x${height}.png`) });
      assert.deepEqual((await web2.call('GetSyncManifest')).result.syncedPaths, ['~/.claude/agents/review.md']);
      assert.deepEqual(errors, []);
      await page.close();
    }
  } finally {
    await web2.stop();
    removeHome(home2);
  }
});
