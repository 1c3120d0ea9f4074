// Two devices pair and sync using only the page: two quillbay-web nodes,
// each in its own network namespace, and one headless Chromium with a page
// on each (reached through a loopback forwarder to the namespace's proxy).
// The peer ID is copied on A and pasted on B; A accepts the "wants to sync"
// prompt; "Sync this file" on A brings the file to B's disk and sidebar;
// both Sync sections show the other device as connected. A file A syncs
// that B does not is offered on B ("desk shares 1 file") and arrives only
// once B accepts.
import assert from 'node:assert/strict';
import { createServer, connect } from 'node:net';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { Lab, buildDir, failed, netnsAvailable, timeLimit, waitFor } from './harness.mjs';
import { launchBrowser } from '../e2e/lib.mjs';

timeLimit(Number(process.env.QB_NETNS_TIME_LIMIT || 150));

if (!netnsAvailable()) {
  console.log('SKIP pair_page: the kernel refuses network namespaces here (needs root and netns support)');
  process.exit(0);
}

const SHARED = '~/.claude/agents/shared.md';
const CONTENT = '---\nname: Shared Notes\n---\n# Shared from A\n';
const OFFERED = '~/.claude/skills/notes/SKILL.md';
const OFFERED_CONTENT = '---\nname: notes\ndescription: Offered to B\n---\n# Notes\n';
const tid = (id) => `[data-testid="${id}"]`;

function step(text) {
  console.log(`-- ${text}`);
}

// 127.0.0.1:PORT in this namespace -> the node's bridge inside its own.
function forward(node) {
  const server = createServer((client) => {
    const up = connect(node.sock);
    up.write(`${node.port}\n`);
    client.pipe(up);
    up.pipe(client);
    const close = () => {
      client.destroy();
      up.destroy();
    };
    up.on('error', close);
    client.on('error', close);
    up.on('close', close);
    client.on('close', close);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function openPage(browser, node, server) {
  const origin = `http://127.0.0.1:${server.address().port}`;
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${origin}/?token=${node.token}`);
  await page.locator(tid('app-shell')).waitFor();
  return { page, errors };
}

async function openSync(page) {
  await page.click(tid('open-settings'));
  await page.locator(tid('settings-sync')).scrollIntoViewIfNeeded();
  await page.locator(tid('sync-running')).waitFor();
}

const paired = (page, id) => page.locator(`${tid('paired-device')}[data-peer="${id}"]`);

let lab, browser;
const servers = [];
const homes = [];

async function main() {
  lab = Lab.create(2);
  const [a, b] = [lab.node(0), lab.node(1)];
  // The page names files to the sync methods as "~/..." only for homes of
  // the form /home/NAME, as a user's home is; the lab's are under /tmp.
  for (const n of [a, b]) {
    n.home = mkdtempSync(`/home/qbpair${n.i}-`);
    homes.push(n.home);
  }
  mkdirSync(dirname(a.abs(SHARED)), { recursive: true });
  writeFileSync(a.abs(SHARED), CONTENT);
  mkdirSync(dirname(a.abs(OFFERED)), { recursive: true });
  writeFileSync(a.abs(OFFERED), OFFERED_CONTENT);
  // B already keeps this path in its synced set (it would otherwise ignore
  // A's announcement) and has the tool's folder, but no copy of the file.
  mkdirSync(dirname(b.abs(SHARED)), { recursive: true });
  mkdirSync(join(b.home, '.quillbay'), { recursive: true });
  writeFileSync(join(b.home, '.quillbay/sync-manifest.json'),
    JSON.stringify({ mode: 'selective', syncedPaths: [SHARED] }, null, 2));

  step('start both nodes');
  await Promise.all([a.start(), b.start()]);
  const [ida, idb] = [await a.call('GetFullPeerID'), await b.call('GetFullPeerID')];
  const humanB = await b.call('GetDeviceID');
  // Discovery is reported once per appearance, possibly before the event
  // stream opened; pairing below waits for the connection itself, and a paired
  // peer is dialled again at its next mDNS sighting.

  step('open a page on each device');
  for (const n of [a, b]) servers.push(await forward(n));
  browser = await launchBrowser();
  const pa = await openPage(browser, a, servers[0]);
  const pb = await openPage(browser, b, servers[1]);
  await pa.page.locator(`${tid('skill-row')}[data-path="${a.abs(SHARED)}"]`).waitFor({ timeout: 15000 });
  await openSync(pa.page);
  await openSync(pb.page);

  step('copy A\'s peer ID and paste it on B');
  await pa.page.click(tid('copy-peer-id'));
  await pa.page.locator(tid('copy-peer-id'), { hasText: 'Copied' }).waitFor();
  await pb.page.click(tid('pair-peer-id'));
  await pb.page.keyboard.press('Control+V');
  if ((await pb.page.inputValue(tid('pair-peer-id'))) === '') {
    // Some headless builds keep no system clipboard for key presses; the
    // page's own clipboard still holds what A's Copy put there.
    console.log('pair_page: Control+V pasted nothing; pasting the clipboard text instead');
    const text = await pa.page.evaluate(() => navigator.clipboard.readText());
    await pb.page.fill(tid('pair-peer-id'), text);
  }
  assert.equal(await pb.page.inputValue(tid('pair-peer-id')), ida);
  await pb.page.fill(tid('pair-name'), 'desk');
  await pb.page.click(tid('pair-submit'));
  await paired(pb.page, ida).waitFor();
  assert.equal(await pb.page.locator(tid('pair-error')).count(), 0);

  step('A is asked and pairs back');
  const prompt = pa.page.locator(`${tid('pair-request')}[data-peer="${idb}"]`);
  await prompt.waitFor({ timeout: 30000 });
  assert.equal(await prompt.locator('div').first().innerText(), `${humanB} wants to sync with this device`);
  assert.match(await pa.page.locator(tid('pair-toast')).innerText(), new RegExp(`${humanB} wants to sync with this device`));
  await prompt.locator(tid('pair-request-accept')).click();
  await prompt.waitFor({ state: 'detached' });
  assert.equal(await pa.page.locator(tid('pair-toast')).count(), 0);

  step('both sections show the other device as connected');
  await paired(pa.page, idb).and(pa.page.locator('[data-state="connected"]')).waitFor({ timeout: 30000 });
  await paired(pb.page, ida).and(pb.page.locator('[data-state="connected"]')).waitFor({ timeout: 30000 });
  await pa.page.locator(tid('sync-connected-count'), { hasText: 'Connected to 1 peer' }).waitFor({ timeout: 15000 });
  await pb.page.locator(tid('sync-connected-count'), { hasText: 'Connected to 1 peer' }).waitFor({ timeout: 15000 });
  assert.equal(await paired(pb.page, ida).locator('.qb-sync-strong').innerText(), 'desk');
  await pa.page.screenshot({ path: join(buildDir, 'pair-page-a-dark-1200.png') });
  await pb.page.screenshot({ path: join(buildDir, 'pair-page-b-dark-1200.png') });

  step('"Sync this file" on A brings the file to B');
  await pa.page.keyboard.press('Escape');
  const rowA = pa.page.locator(`${tid('skill-row')}[data-path="${a.abs(SHARED)}"]`);
  await rowA.click({ button: 'right' });
  await pa.page.locator(tid('skill-menu')).getByText('Sync this file').click();
  await rowA.locator(tid('mark-synced')).waitFor({ timeout: 15000 });
  await waitFor('the file on B', () => existsSync(b.abs(SHARED)) && readFileSync(b.abs(SHARED), 'utf8') === CONTENT, 30000);
  const rowB = pb.page.locator(`${tid('skill-row')}[data-path="${b.abs(SHARED)}"]`);
  await rowB.locator(tid('mark-synced')).waitFor({ timeout: 15000 });
  // Still connected on both sides after the transfer.
  await paired(pb.page, ida).and(pb.page.locator('[data-state="connected"]')).waitFor();
  await pa.page.click(tid('peer-dot'));
  await paired(pa.page, idb).and(pa.page.locator('[data-state="connected"]')).waitFor();

  step('a file B does not sync is offered on B and arrives only on Accept');
  await pa.page.keyboard.press('Escape');
  const offeredA = pa.page.locator(`${tid('skill-row')}[data-path="${a.abs(OFFERED)}"]`);
  await offeredA.click({ button: 'right' });
  await pa.page.locator(tid('skill-menu')).getByText('Sync this file').click();
  await offeredA.locator(tid('mark-synced')).waitFor({ timeout: 15000 });
  const toast = pb.page.locator(tid('share-toast'));
  await toast.waitFor({ timeout: 30000 });
  assert.match(await toast.innerText(), /desk shares 1 file\b/);
  assert.equal(existsSync(b.abs(OFFERED)), false, 'nothing is taken in before Accept');
  for (const [w, h] of [[1200, 800], [900, 600]]) {
    await pb.page.setViewportSize({ width: w, height: h });
    for (const theme of ['dark', 'light']) {
      await pb.page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      await pb.page.screenshot({ path: join(buildDir, `share-offer-b-${theme}-${w}.png`) });
    }
  }
  await pb.page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await toast.locator(tid('share-toast-accept')).click();
  await toast.waitFor({ state: 'detached' });
  await waitFor('the offered file on B', () => existsSync(b.abs(OFFERED)) && readFileSync(b.abs(OFFERED), 'utf8') === OFFERED_CONTENT, 30000);
  const manifestB = JSON.parse(readFileSync(join(b.home, '.quillbay/sync-manifest.json'), 'utf8'));
  assert.ok(manifestB.syncedPaths.includes(OFFERED), 'accepted path is in B\'s manifest');

  assert.deepEqual(pa.errors, []);
  assert.deepEqual(pb.errors, []);
  console.log('pair_page: OK');
}

try {
  await main();
} catch (e) {
  failed();
  console.error('pair_page: FAIL:', e?.stack || e);
  for (const n of lab?.nodes ?? []) console.error(`---- ${n.name} log (tail)\n${n.log().split('\n').slice(-40).join('\n')}`);
  process.exitCode = 1;
} finally {
  await browser?.close();
  for (const s of servers) s.close();
  lab?.destroy();
  for (const h of homes) rmSync(h, { recursive: true, force: true });
  process.exit(process.exitCode ?? 0);
}
