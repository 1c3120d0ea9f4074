// Two quillbay-web nodes, each in its own network namespace with its own
// home, find each other over mDNS, pair, and keep files in step: a synced
// file arrives with "file-synced", a concurrent edit becomes a stored
// conflict that the bound method resolves, a deletion lands in the other's
// trash, and a restarted node catches up through "sync-request". Prints the
// time from a saved change to "file-synced" on the other side.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, unlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { Lab, netnsAvailable, sleep, timeLimit, waitFor, runMain, stopClean } from './harness.mjs';

timeLimit(Number(process.env.QB_NETNS_TIME_LIMIT || 240));

if (!netnsAvailable()) {
  console.log('SKIP two_nodes: the kernel refuses network namespaces here (needs root and netns support)');
  process.exit(0);
}

const AGENTS = '~/.claude/agents';
const P = {
  shared: `${AGENTS}/shared.md`,
  edit: `${AGENTS}/edit.md`,
  later: `${AGENTS}/later.md`,
  gone: `${AGENTS}/gone.md`,
  drop: `${AGENTS}/drop.md`,
};

function write(node, syncPath, content) {
  const a = node.abs(syncPath);
  mkdirSync(dirname(a), { recursive: true });
  writeFileSync(a, content);
}
const read = (node, syncPath) => readFileSync(node.abs(syncPath), 'utf8');
const isSynced = (path, from) => (e) =>
  e.name === 'file-synced' && e.payload?.path === path && (!from || e.payload?.peerId === from);

// Waits for a "file-synced" of `path` after event index `since` that left
// `content` on disk (an earlier transfer of the same path may still arrive).
async function syncedWith(node, path, fromId, content, since, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const ev = await node.waitEvent(`${path} = ${content.trim()}`, isSynced(path, fromId), end - Date.now(), since);
    if (read(node, path) === content) return ev;
    since = node.events.indexOf(ev) + 1;
  }
}

// The stored conflicts of `path` once no more arrive for a while.
async function settledConflicts(node, path) {
  let last = -1;
  for (let stable = 0; stable < 3; ) {
    const now = (await node.call('GetSyncConflicts')).filter((c) => c.path === path);
    stable = now.length === last ? stable + 1 : 0;
    last = now.length;
    if (stable === 3) return now;
    await sleep(500);
  }
}

function step(text) {
  console.log(`-- ${text}`);
}

let lab;

async function main() {
  lab = Lab.create(2);
  const [a, b] = [lab.node(0), lab.node(1)];
  for (const n of [a, b]) mkdirSync(n.abs(AGENTS), { recursive: true });
  write(a, P.shared, '# shared\nfirst version from a\n');
  write(a, P.edit, 'edit v0\n');
  write(a, P.gone, 'to be deleted\n');
  write(a, P.drop, 'deleted while b is down\n');

  step('start both nodes');
  // Missed announcements are retried every few seconds, not every 15.
  const env = { QUILLBAY_SYNC_RETRY_SECONDS: '3' };
  await Promise.all([a.start(env), b.start(env)]);
  const ida = await a.call('GetFullPeerID');
  const idb = await b.call('GetFullPeerID');
  assert.match(ida, /^12D3KooW/);
  assert.notEqual(ida, idb);
  // The watcher reports changes only in directories the user added.
  for (const n of [a, b]) await n.call('AddDirectory', n.abs(AGENTS));

  step('mDNS: unpaired nodes see each other but do not connect');
  // A peer is reported once per appearance, often before the test has
  // subscribed to the events; its address reaches the peer store all the
  // same, which the pairing below relies on.
  await sleep(2000);
  assert.equal((await a.call('GetSyncStatus')).connectedPeers, 0);

  step('pair both ways');
  await a.call('AddPeerByID', idb, 'b');
  await b.call('AddPeerByID', ida, 'a');
  const connected = (id) => (e) => e.name === 'sync-discovery' && e.payload?.peerId === id && e.payload?.event === 'connected';
  await Promise.all([a.waitEvent('connected to b', connected(idb), 40000), b.waitEvent('connected to a', connected(ida), 40000)]);
  await waitFor('both peers connected', async () => {
    const [pa, pb] = [await a.call('GetPeers'), await b.call('GetPeers')];
    return pa?.[0]?.connected && pb?.[0]?.connected && pa[0].id === idb && pb[0].id === ida;
  });
  // Nothing is in the synced set yet: the catch-up of the pairing moves no file.
  await sleep(1000);
  assert.equal(b.events.filter((e) => e.name === 'file-synced').length, 0);

  step('share the synced set');
  const all = Object.values(P);
  for (const n of [a, b]) await n.call('AddToSyncManifest', all);
  assert.deepEqual((await b.call('GetSyncManifest')).syncedPaths, [...all].sort());

  step('SyncFiles: the file appears on the other side');
  await a.call('SyncFiles', [P.shared, P.edit, P.gone, P.drop]);
  const synced = await b.waitEvent('shared.md synced', isSynced(P.shared, ida));
  assert.deepEqual(Object.keys(synced.payload).sort(), ['path', 'peerId']);
  await b.waitEvent('edit.md synced', isSynced(P.edit, ida));
  await b.waitEvent('gone.md synced', isSynced(P.gone, ida));
  await b.waitEvent('drop.md synced', isSynced(P.drop, ida));
  assert.equal(read(b, P.shared), '# shared\nfirst version from a\n');
  assert.equal(read(b, P.edit), 'edit v0\n');

  step('saved change -> file-synced on the other side (timed)');
  const times = [];
  for (let k = 1; k <= 5; k++) {
    const [from, to, fromId] = k % 2 ? [a, b, ida] : [b, a, idb];
    const content = `edit v${k} written on ${from.name}\n`;
    const since = to.events.length;
    const t0 = performance.now();
    await from.call('SaveSkill', from.abs(P.edit), content);
    await syncedWith(to, P.edit, fromId, content, since);
    times.push(performance.now() - t0);
  }
  times.sort((x, y) => x - y);
  console.log(`saved change -> file-synced: median ${times[2].toFixed(0)} ms, min ${times[0].toFixed(0)} ms, ` +
    `max ${times[4].toFixed(0)} ms over ${times.length} saves`);

  step('concurrent edit becomes a stored conflict, resolved through the bound method');
  lab.cut(1);
  const sinceA = a.events.length;
  const sinceB = b.events.length;
  await a.call('SaveSkill', a.abs(P.shared), 'concurrent edit on a\n');
  await b.call('SaveSkill', b.abs(P.shared), 'concurrent edit on b\n');
  await sleep(300);
  lab.restore(1);
  const stored = (e) => e.name === 'sync-conflict-stored' && e.payload?.path === P.shared;
  // An announcement begun while the link was cut waits out its stream open
  // (30 s) before the retry sends it again.
  await b.waitEvent('conflict stored on b', stored, 75000, sinceB);
  await a.waitEvent('conflict stored on a', stored, 75000, sinceA);
  // However many announcements raised it: one stored conflict per side.
  const ca = await settledConflicts(a, P.shared);
  const cb = await settledConflicts(b, P.shared);
  assert.equal(ca.length, 1);
  assert.equal(cb.length, 1);
  for (const c of cb) {
    assert.equal(c.localContent, 'concurrent edit on b\n');
    assert.equal(c.remoteContent, 'concurrent edit on a\n');
    assert.equal(c.remotePeer, ida);
  }
  for (const c of ca) assert.deepEqual([c.localContent, c.remoteContent, c.remotePeer],
    ['concurrent edit on a\n', 'concurrent edit on b\n', idb]);
  // Neither side overwrote its own edit.
  assert.equal(read(b, P.shared), 'concurrent edit on b\n');
  assert.equal(read(a, P.shared), 'concurrent edit on a\n');
  await assert.rejects(b.call('ResolveSyncConflict', P.shared, 'Keep-Local'), /unknown resolution: Keep-Local/);
  // b resolves; its resolved version has seen both edits, so a takes it as
  // newer and its own conflict is settled with it.
  const sinceResolve = a.events.length;
  await b.call('ResolveSyncConflict', P.shared, 'keep-both');
  assert.deepEqual((await b.call('GetSyncConflicts')).filter((c) => c.path === P.shared), []);
  await syncedWith(a, P.shared, idb, 'concurrent edit on b\n', sinceResolve);
  assert.deepEqual((await a.call('GetSyncConflicts')).filter((c) => c.path === P.shared), []);
  assert.equal(read(b, P.shared), 'concurrent edit on b\n');
  // Later edits on either side are ordinary updates.
  for (const [from, to, fromId] of [[a, b, ida], [b, a, idb], [a, b, ida]]) {
    const since = to.events.length;
    const content = `after the resolution, from ${from.name} ${since}\n`;
    await from.call('SaveSkill', from.abs(P.shared), content);
    await syncedWith(to, P.shared, fromId, content, since);
  }
  for (const n of [a, b]) assert.deepEqual((await n.call('GetSyncConflicts')).filter((c) => c.path === P.shared), []);
  const copies = readdirSync(b.abs(AGENTS)).filter((f) => /^shared\.conflict-\d{8}-\d{6}\.md$/.test(f));
  assert.equal(copies.length, 1, `conflict copy in ${readdirSync(b.abs(AGENTS))}`);
  assert.equal(readFileSync(join(b.abs(AGENTS), copies[0]), 'utf8'), 'concurrent edit on a\n');
  await assert.rejects(a.call('ResolveSyncConflict', P.shared, 'keep-local'), /no conflict found for path: /);

  step('a deletion lands in the other node\'s trash');
  const sinceDel = b.events.length;
  unlinkSync(a.abs(P.gone));
  const del = await b.waitEvent('deletion on b', (e) => e.name === 'file-deleted-remote' && e.payload?.path === P.gone,
    20000, sinceDel);
  assert.equal(del.payload.peerId, ida);
  assert.equal(existsSync(b.abs(P.gone)), false);
  const trash = b.abs('~/.quillbay/trash');
  const trashed = readdirSync(trash).filter((f) => /^\d{8}-\d{6}-(\d+-)?gone\.md$/.test(f));
  assert.equal(trashed.length, 1, `trash holds ${readdirSync(trash)}`);
  assert.equal(readFileSync(join(trash, trashed[0]), 'utf8'), 'to be deleted\n');

  step('restart: b misses changes while down and catches up through sync-request');
  await b.stop();
  await a.call('SaveSkill', a.abs(P.edit), 'changed while b was down\n');
  write(a, P.later, 'created while b was down\n'); // the watcher records it
  unlinkSync(a.abs(P.drop));
  await waitFor('a to record later.md', () => {
    try {
      const files = JSON.parse(readFileSync(a.abs('~/.quillbay/sync-state.json'), 'utf8')).files;
      return files[P.later] && files[P.drop]?.deleted;
    } catch {
      return false;
    }
  });
  const restartIndex = b.events.length;
  await b.start(env);
  await b.call('AddDirectory', b.abs(AGENTS));
  await syncedWith(b, P.edit, ida, 'changed while b was down\n', restartIndex, 40000);
  await syncedWith(b, P.later, ida, 'created while b was down\n', restartIndex);
  // The deletion b missed reaches it through the catch-up too.
  await b.waitEvent('catch-up of the deletion', (e) => e.name === 'file-deleted-remote' && e.payload?.path === P.drop,
    20000, restartIndex);
  assert.equal(existsSync(b.abs(P.drop)), false);
  assert.ok(readdirSync(trash).some((f) => f.endsWith('drop.md')), `trash holds ${readdirSync(trash)}`);
  const sent = /requested full sync( state)? from/;
  assert.match(b.log().split('---- start 2')[1], sent, 'b asked for the sync state after its restart');

  await stopClean([a, b]);
  console.log('PASS two_nodes');
}

runMain('two_nodes', main, () => lab?.nodes || [], 80);
