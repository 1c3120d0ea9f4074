// Hostile content in the real page: Markdown payloads that would run script
// if the preview let them through (each sets its own window flag), links to
// remote sites that must never navigate the page away, and a session that
// exercises sync and team methods whose logs, events and results must never
// carry the team's bearer token, the bridge token or the device's identity key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { buildDir, makeHome, removeHome, launchBrowser } from './lib.mjs';

const TEAM_TOKEN = 'qb-team-secret-7f3a9c1e5b2d4f60';

// Each payload sets window.__p<N> (or the top window's) if it ever runs.
const PAYLOADS = [
  '<script>window.__p1 = 1</script>',
  '<img src=x onerror="window.__p2 = 1">',
  '[md js link](javascript:window.__p3=1)',
  '<svg onload="window.__p4 = 1"><circle r="1"/></svg>',
  '<iframe srcdoc="<script>parent.__p5 = 1</script>"></iframe>',
  '<a href="data:text/html,<script>opener.__p6=1</script>">data link</a>',
  '<object data="data:text/html,<script>parent.__p7=1</script>"></object>',
  '<embed src="data:text/html,<script>parent.__p8=1</script>">',
  '<math><mtext><table><mglyph><style><img src=x onerror="window.__p9 = 1">',
  '<details open ontoggle="window.__p10 = 1">toggle</details>',
  '<body onload="window.__p11 = 1">',
  '<form action="javascript:window.__p12=1"><button id="formbtn">form button</button></form>',
  '<a href="JaVaScRiPt:window.__p13=1">mixed case link</a>',
  '<a href="&#106;avascript:window.__p14=1">entity link</a>',
  '<meta http-equiv="refresh" content="0;url=javascript:window.__p15=1">',
  '<input autofocus onfocus="window.__p16 = 1">',
  '<video><source onerror="window.__p17 = 1"></video>',
  '![img](javascript:window.__p18=1)',
  '<a href="javas&#x09;cript:window.__p19=1">tab link</a>',
  '<noscript><p title="</noscript><img src=x onerror=window.__p20=1>">',
  '<svg><a xlink:href="javascript:window.__p21=1"><text y="20">svg link</text></a></svg>',
  '<div style="width:10px" onmouseover="window.__p22 = 1">hover target</div>',
  '<iframe src="javascript:parent.__p23=1"></iframe>',
  '<isindex action="javascript:window.__p24=1" type=image>',
  '<template><script>window.__p25 = 1</script></template>',
  '<a href="vbscript:window.__p26=1">vb link</a>',
  '<base href="javascript:window.__p27=1//"><a href="rel">base link</a>',
  '<link rel="import" href="data:text/html,<script>parent.__p28=1</script>">',
];
const REMOTE_LINKS = [
  '[remote md](http://127.0.0.2:9/away)',
  '<a href="https://127.0.0.2:9/away2">remote https</a>',
  '<a href="http://127.0.0.2:9/away3" target="_top">remote top</a>',
  '<a href="//127.0.0.2:9/away4">protocol relative</a>',
];

const HOSTILE = '.claude/agents/hostile-page.md';
const HOSTILE_FM = '.claude/agents/hostile-meta.md';
const HOSTILE_LINKS = '.claude/agents/hostile-links.md';

let home, web, browser, team;
let lastClicked = '';
const logs = { stdout: '', stderr: '' };

// quillbay-web with its standard error captured (the shared helper lets it
// through to the terminal).
async function startCapturedWeb(dir) {
  const proc = spawn(join(buildDir, 'quillbay-web'), ['--port', '0'], {
    env: { ...process.env, HOME: dir, QUILLBAY_SANDBOX: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  proc.stderr.on('data', (d) => (logs.stderr += d));
  const lines = createInterface({ input: proc.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('quillbay-web did not print its address')), 20000);
    proc.once('exit', (code) => reject(new Error(`quillbay-web exited with ${code}`)));
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
      lines.on('line', (l) => (logs.stdout += l + '\n'));
    });
  });
  const u = new URL(url);
  const token = u.searchParams.get('token');
  const results = [];
  return {
    url,
    origin: u.origin,
    token,
    results,
    async call(method, ...args) {
      const r = await fetch(u.origin + '/api/call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Quillbay-Token': token },
        body: JSON.stringify({ method, args }),
      });
      const text = await r.text();
      results.push(`${method}: ${text}`);
      return JSON.parse(text);
    },
    async stop() {
      if (proc.exitCode !== null) return;
      const done = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await done;
    },
  };
}

// A loopback team server that checks the bearer token.
function startTeamServer() {
  return new Promise((resolve) => {
    const server = createServer((req, res) => {
      if (req.headers.authorization !== `Bearer ${TEAM_TOKEN}`) {
        res.writeHead(401).end('{"error":"bad token"}');
        return;
      }
      res.setHeader('Content-Type', 'application/json');
      if (req.url.startsWith('/api/v1/auth/me')) {
        res.end(JSON.stringify({ id: 'u1', email: 'ann@example.test', name: 'Ann', role: 'member', org_id: 'org-1' }));
      } else if (req.url.startsWith('/api/v1/sync/changes')) {
        res.end(JSON.stringify([{ path: '.claude/agents/team.md', sha256: 'abc', version: 1, tool: 'claude-code',
          category: 'agent', name: 'team', updated_at: '2025-01-01T00:00:00Z', deleted: false }]));
      } else if (req.url.startsWith('/api/v1/sync/pull/')) {
        res.end(JSON.stringify({ path: '.claude/agents/team.md', content: '# team\n', sha256: 'abc', version: 1,
          tool: 'claude-code', category: 'agent', name: 'team' }));
      } else if (req.url.startsWith('/api/v1/sync/manifest')) {
        res.end('[]');
      } else {
        res.writeHead(404).end('{}');
      }
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

before(async () => {
  home = makeHome({
    [HOSTILE]: ['---', 'name: Hostile Page', 'description: d', '---', '# Payloads', '',
      ...PAYLOADS.flatMap((p) => [p, ''])].join('\n'),
    [HOSTILE_LINKS]: ['---', 'name: Remote Links', 'description: d', '---', '# Links', '',
      ...REMOTE_LINKS.flatMap((p) => [p, ''])].join('\n'),
    [HOSTILE_FM]: ['---', 'name: <img src=x onerror="window.__pfm1=1">Meta', 'description: <script>window.__pfm2=1</script>',
      'model: "<svg onload=window.__pfm3=1>"', '---', '# Meta', ''].join('\n'),
  });
  team = await startTeamServer();
  web = await startCapturedWeb(home);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.stop();
  team?.close();
  removeHome(home);
});

// A page whose every request away from the bridge is recorded and refused.
async function guardedPage(foreign) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  let pages = 0;  // the first is the page under test, any other a popup
  context.on('page', (p) => {
    if (pages++ > 0) foreign.push(`popup: ${p.url()} after clicking ${lastClicked}`);
  });
  await context.route('**/*', (route) => {
    const u = route.request().url();
    if (u.startsWith(web.origin) || u.startsWith('data:') || u.startsWith('blob:')) return route.continue();
    foreign.push(u);
    return route.abort();
  });
  const page = await context.newPage();
  page.on('dialog', (d) => {
    foreign.push(`dialog: ${d.message()}`);
    void d.dismiss();
  });
  page.on('framenavigated', (f) => {
    if (f === page.mainFrame() && !f.url().startsWith(web.origin)) foreign.push(`navigated: ${f.url()}`);
  });
  await page.goto(web.url);
  await page.locator('[data-testid="skill-row"]').first().waitFor({ timeout: 15000 });
  return page;
}

async function openSkill(page, name) {
  await page.locator('[data-testid="skill-row"]', { hasText: name }).first().click();
  await page.locator('[data-testid="skill-editor"]').waitFor({ timeout: 10000 });
}

async function flags(page) {
  return page.evaluate(() => Object.keys(window).filter((k) => /^__p/.test(k)));
}

// Clicks, one after the other, everything in the preview a payload could
// hang on; returns how many clicks went through and the failures.
async function clickAll(page, preview) {
  const clickErrors = [];
  let clicked = 0;
  for (const el of await preview.locator('a, button, summary, [href]').all()) {
    const label = await el.evaluate((n) => n.outerHTML.slice(0, 80)).catch(() => '?');
    lastClicked = label;
    await el.click({ timeout: 2000, force: true })
      .then(() => clicked++)
      .catch((e) => clickErrors.push(`${label}: ${String(e).split('\n')[0]} (page at ${page.url()})`));
    await page.waitForTimeout(50);
    if (!page.url().startsWith(web.origin)) break;  // the page is gone; nothing left to click
  }
  return { clicked, clickErrors };
}

test('the preview runs none of the hostile payloads', async () => {
  const foreign = [];
  const page = await guardedPage(foreign);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await openSkill(page, 'Hostile Page');
  const preview = page.locator('[data-testid="markdown-preview"]');
  await preview.locator('h1').waitFor({ timeout: 10000 });
  await preview.locator('text=hover target').hover().catch(() => {});
  const { clicked, clickErrors } = await clickAll(page, preview);
  await page.waitForTimeout(300);
  assert.deepEqual(await flags(page), []);
  assert.deepEqual(clickErrors, []);
  assert.ok(page.url().startsWith(web.origin), page.url());
  assert.deepEqual(foreign, []);
  const left = await preview.evaluate((el) => {
    const bad = [];
    for (const n of el.querySelectorAll('*')) {
      if (['SCRIPT', 'IFRAME', 'OBJECT', 'EMBED', 'META', 'BASE', 'LINK', 'FORM', 'STYLE'].includes(n.tagName)) bad.push(n.tagName);
      for (const a of n.getAttributeNames()) {
        const v = n.getAttribute(a);
        if (a.startsWith('on') || /^\s*(javascript|vbscript|data):/i.test(v) || a === 'srcdoc') bad.push(`${n.tagName}@${a}`);
      }
    }
    return bad;
  });
  assert.deepEqual(left, []);
  // The metadata panel shows hostile frontmatter as text.
  await openSkill(page, 'Meta');
  await page.waitForTimeout(300);
  assert.deepEqual(await flags(page), []);
  assert.deepEqual(errors, []);
  console.log(`hostile page: ${PAYLOADS.length} payloads, ${clicked} elements clicked, 0 ran`);
  await page.context().close();
});

// The preview keeps every link click inside the page (the desktop window's
// navigation policy is a second guard there).
test('links to remote sites never navigate the page away', async () => {
  const foreign = [];
  const page = await guardedPage(foreign);
  await openSkill(page, 'Remote Links');
  const preview = page.locator('[data-testid="markdown-preview"]');
  await preview.locator('h1').waitFor({ timeout: 10000 });
  const { clicked, clickErrors } = await clickAll(page, preview);
  await page.waitForTimeout(300);
  try {
    assert.deepEqual(clickErrors, []);
    assert.equal(clicked, REMOTE_LINKS.length);
    assert.ok(page.url().startsWith(web.origin), `the page went to ${page.url()}`);
    assert.deepEqual(foreign, []);
  } finally {
    await page.context().close();
  }
});

test('tokens and the identity key never appear in logs, events or results', async () => {
  // Events as the page receives them.
  const controller = new AbortController();
  let events = '';
  const sse = fetch(web.origin + '/api/events', { headers: { 'X-Quillbay-Token': web.token }, signal: controller.signal })
    .then(async (r) => {
      for await (const chunk of r.body) events += Buffer.from(chunk).toString();
    })
    .catch(() => {});
  const teamUrl = `http://127.0.0.1:${team.address().port}`;
  const r1 = await web.call('ConnectTeam', teamUrl, TEAM_TOKEN);
  assert.equal(r1.error, undefined, r1.error);
  await web.call('GetTeamState');
  await web.call('TeamSyncNow');
  await web.call('GetTeamManagedPaths');
  await web.call('IsTeamManaged', join(home, '.claude/agents/team.md'));
  await web.call('ConnectTeam', teamUrl, 'wrong-' + TEAM_TOKEN);  // a rejected token
  await web.call('GetDeviceID');
  await web.call('GetFullPeerID');
  await web.call('GetSyncStatus');
  await web.call('GetPeers');
  await web.call('AddPeerByID', '12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA', 'other');
  await web.call('GetPeers');
  await web.call('AddToSyncManifest', ['~/.claude/agents/hostile-page.md']);
  await web.call('GetSyncManifest');
  await web.call('SyncFiles', ['~/.claude/agents/hostile-page.md']);
  await web.call('GetSyncConflicts');
  await web.call('RemovePeerByID', '12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA');
  await web.call('GetSettings');
  await web.call('GetSkills');
  await web.call('DisconnectTeam');
  await new Promise((r) => setTimeout(r, 500));
  controller.abort();
  await sse;

  const key = readFileSync(join(home, '.quillbay/identity.key'));
  assert.ok(key.length >= 36, 'identity key missing');
  // The whole encoded key and the 32-byte seed inside it, in the usual text forms.
  const secrets = { 'team token': [TEAM_TOKEN], 'bridge token': [web.token] };
  const seed = key.subarray(key.length - 64, key.length - 32);
  secrets['identity key'] = [key, seed].flatMap((b) => [b.toString('base64'), b.toString('hex'),
    b.toString('hex').toUpperCase(), b.toString('base64url'), b.toString('base64').replace(/=+$/, '')]);
  const places = { stdout: logs.stdout, stderr: logs.stderr, events, results: web.results.join('\n') };
  for (const [what, forms] of Object.entries(secrets)) {
    for (const [where, text] of Object.entries(places)) {
      for (const f of forms) assert.ok(!text.includes(f), `${what} appears in ${where}`);
    }
  }
  assert.ok(web.results.length >= 20 && logs.stderr.length > 0);
  console.log(`secrets: ${web.results.length} results, ${events.length} bytes of events, ${logs.stderr.length} bytes of logs checked`);
});

test('odd files among a skill, odd names and a deeply nested request get clear errors', async () => {
  const dir = makeHome({ '.claude/skills/demo/SKILL.md': '---\nname: demo\ndescription: d\n---\nbody\n' });
  const lureDir = mkdtempSync(join(tmpdir(), 'qb-e2e-lure-'));
  const web2 = await startCapturedWeb(dir);
  try {
    const skill = join(dir, '.claude/skills/demo');
    const fifo = join(skill, 'pipe.md');
    const zero = join(skill, 'zero.md');
    assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
    symlinkSync('/dev/zero', zero);
    // A link named like the first copy, leading outside home to nothing yet.
    const lure = join(lureDir, 'planted.md');
    symlinkSync(lure, join(skill, 'SKILL-copy.md'));

    const cases = [
      [['ReadSkillFile', fifo], `not a regular file: ${fifo}`],
      [['ReadSkillFile', zero], `not a regular file: ${zero}`],
      [['DuplicateSkill', zero], `read source: not a regular file: ${zero}`],
      [['UpdateSkillMetadata', fifo, { name: 'x' }], `read file: not a regular file: ${fifo}`],
      [['CreateSkill', join(dir, '.claude/agents/a\u0000b.md'), 'claude-code', 'a'],
        `invalid path (NUL byte): ${join(dir, '.claude/agents/a')}\\x00b.md`],
      [['CreateSkill', join(dir, '.claude/agents/a\nb.md'), 'claude-code', 'a'],
        `invalid file name (control character): ${join(dir, '.claude/agents/a')}\\nb.md`],
      [['InstallMarketplaceSkill', 'http://127.0.0.1:9/x.md', 'claude-code', 'a\u0000b.md'],
        'invalid path (NUL byte): a\\x00b.md'],
    ];
    for (const [[method, ...args], error] of cases) {
      const r = await web2.call(method, ...args);
      assert.equal(r.error, error, `${method} ${JSON.stringify(args)}`);
    }
    const dup = await web2.call('DuplicateSkill', join(skill, 'SKILL.md'));
    assert.equal(dup.error, undefined, dup.error);
    assert.equal(dup.result.path, join(skill, 'SKILL-copy-2.md'));
    assert.equal(existsSync(lure), false, 'the copy went through the link');

    // 100,000 levels of nesting: declined, and the server keeps serving.
    for (const body of ['['.repeat(100000), `{"method":"GetVersion","args":${'['.repeat(100000)}${']'.repeat(100000)}}`]) {
      const r = await fetch(web2.origin + '/api/call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Quillbay-Token': web2.token },
        body,
      });
      assert.equal(r.status, 400);
      assert.equal((await r.json()).error, 'request nested too deeply');
    }
    const v = await web2.call('GetVersion');
    assert.equal(typeof v.result, 'string');
    const list = await web2.call('GetSkills');
    assert.ok(list.result.some((s) => s.name === 'demo'));
  } finally {
    await web2.stop();
    removeHome(dir);
    rmSync(lureDir, { recursive: true, force: true });
  }
});
