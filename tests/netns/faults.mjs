// Sync under faults: three quillbay-web nodes in network namespaces, all
// paired, take seeded random edits, creations and deletions while nodes are
// killed (SIGKILL) and restarted and links are cut, delayed and made lossy.
// After the faults stop and a catch-up, every synced path must be identical
// on all nodes or hold a stored conflict, and no version a user wrote may be
// gone: each written content must still be in a file, a trash folder or a
// stored conflict, or have been replaced on purpose (a later write or a
// deletion made on a node that held it).
//
//   node faults.mjs [--seed N] [--long] [--ops N]
//
// The default run is short (for make test); --long is the soak version.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Lab, netnsAvailable, sleep, timeLimit, waitFor, runMain, stopClean } from './harness.mjs';

function arg(name, def) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}
const long = process.argv.includes('--long');
const seed = Number(arg('--seed', process.env.QB_FAULT_SEED || 1));
const opsWanted = Number(arg('--ops', long ? 600 : 45));
const NODES = 3;
const PATHS = long ? 12 : 6;
timeLimit(Number(arg('--time-limit', long ? 3600 : 170)));

if (!netnsAvailable()) {
  console.log('SKIP faults: the kernel refuses network namespaces here (needs root and netns support)');
  process.exit(0);
}

// mulberry32: small, seeded, good enough to pick operations.
function rng(s) {
  let a = s >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rand = rng(seed);
const pick = (xs) => xs[Math.floor(rand() * xs.length)];
const between = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));

const AGENTS = '~/.claude/agents';
const paths = Array.from({ length: PATHS }, (_, k) => `${AGENTS}/f${k}.md`);

let lab;
const writes = []; // {content, node, path, prev}
const replaced = new Set(); // contents a user replaced or deleted after seeing them
const journal = []; // what happened, in order, for the report of a failure
const note = (text) => journal.push(`${new Date().toISOString().slice(11, 23)} ${text}`);
const counts = { edits: 0, creates: 0, deletes: 0, kills: 0, cuts: 0, delays: 0 };

function readOr(path, def = null) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return def;
  }
}

async function restart(n) {
  await n.start();
  await n.call('AddDirectory', n.abs(AGENTS));
}

// One user action on node n: edit or create (read, then write at once) or delete.
function userOp(n, opNo) {
  const path = pick(paths);
  const a = n.abs(path);
  const prev = readOr(a);
  if (prev !== null && rand() < 0.2) {
    unlinkSync(a);
    note(`op ${opNo}: ${n.name} deletes ${path}`);
    replaced.add(prev);
    counts.deletes++;
    return;
  }
  const content = `${path} op ${opNo} on ${n.name} seed ${seed} ${rand().toString(36).slice(2)}\n`;
  writeFileSync(a, content);
  note(`op ${opNo}: ${n.name} ${prev === null ? 'creates' : 'edits'} (over "${prev?.split(' ').slice(1, 5).join(' ')}") ${path}`);
  if (prev !== null) replaced.add(prev);
  writes.push({ content, node: n.name, path, prev });
  counts[prev === null ? 'creates' : 'edits']++;
}

// Snapshot of what each node holds: files of the synced set, trash, conflicts.
async function collect() {
  const out = [];
  for (const n of lab.nodes) {
    const files = Object.fromEntries(paths.map((p) => [p, readOr(n.abs(p))]));
    const trashDir = n.abs('~/.quillbay/trash');
    const trash = existsSync(trashDir) ? readdirSync(trashDir).map((f) => readOr(join(trashDir, f), '')) : [];
    const extra = readdirSync(n.abs(AGENTS))
      .filter((f) => !paths.includes(`${AGENTS}/${f}`))
      .map((f) => readOr(join(n.abs(AGENTS), f), ''));
    const conflicts = await n.call('GetSyncConflicts');
    out.push({ node: n, files, trash, extra, conflicts });
  }
  return out;
}

function divergedPaths(snap) {
  const bad = [];
  for (const p of paths) {
    const versions = new Set(snap.map((s) => s.files[p]));
    if (versions.size === 1) continue;
    const conflict = snap.some((s) => s.conflicts.some((c) => c.path === p));
    bad.push({ path: p, conflict, versions: snap.map((s) => s.files[p]?.trim() ?? '(absent)') });
  }
  return bad;
}

async function catchUp(ids) {
  // Every node asks every other for its sync state (AddPeerByID of a paired
  // peer reconnects and sends "sync-request"), then waits until the files
  // stop changing.
  for (const n of lab.nodes)
    for (const m of lab.nodes) if (n !== m) await n.call('AddPeerByID', ids[m.i], m.name);
  let last = '';
  let stable = 0;
  for (let k = 0; k < 60 && stable < 3; k++) {
    await sleep(500);
    const now = JSON.stringify(lab.nodes.map((n) => paths.map((p) => readOr(n.abs(p)))));
    stable = now === last ? stable + 1 : 0;
    last = now;
  }
}

async function main() {
  const t0 = Date.now();
  lab = Lab.create(NODES);
  const nodes = Array.from({ length: NODES }, (_, i) => lab.node(i));
  for (const n of nodes) mkdirSync(n.abs(AGENTS), { recursive: true });
  await Promise.all(nodes.map((n) => restart(n)));
  const ids = await Promise.all(nodes.map((n) => n.call('GetFullPeerID')));
  for (const n of nodes) await n.call('AddToSyncManifest', paths);

  // All paired with each other and connected. Discovery is reported once per
  // appearance, often before the events are subscribed: pair at once; a dial
  // that finds no address yet is made again at the next mDNS sighting.
  for (const n of nodes) for (const m of nodes) if (n !== m) await n.call('AddPeerByID', ids[m.i], m.name);
  await waitFor('full mesh', async () => {
    for (const n of nodes) if ((await n.call('GetSyncStatus')).connectedPeers !== NODES - 1) return false;
    return true;
  }, 45000);
  console.log(`faults: seed ${seed}, ${opsWanted} operations on ${PATHS} paths, mesh up after ${Date.now() - t0} ms`);

  // Fault state: at most one node down and one link cut at a time.
  let down = null;
  let downUntil = 0;
  let cut = null;
  let cutUntil = 0;
  const delayed = new Map(); // node index -> op number when the delay ends

  for (let op = 1; op <= opsWanted; op++) {
    // End faults whose time is up.
    if (down && op >= downUntil) {
      await restart(down);
      note(`fault end: ${down.name} restarted`);
      down = null;
    }
    if (cut !== null && op >= cutUntil) {
      lab.restore(cut);
      note(`fault end: link of node${cut} restored`);
      cut = null;
    }
    for (const [i, until] of delayed)
      if (op >= until) {
        lab.clearDelay(i);
        note(`fault end: node${i} link fast again`);
        delayed.delete(i);
      }
    // Maybe start one.
    const r = rand();
    if (r < 0.06 && !down) {
      down = pick(nodes);
      downUntil = op + between(2, 6);
      await down.kill();
      note(`fault: ${down.name} killed`);
      counts.kills++;
    } else if (r < 0.12 && cut === null) {
      cut = between(0, NODES - 1);
      cutUntil = op + between(1, 5);
      lab.cut(cut);
      note(`fault: link of node${cut} cut`);
      counts.cuts++;
    } else if (r < 0.18) {
      const i = between(0, NODES - 1);
      const [ms, loss] = [between(20, 250), between(0, 8)];
      lab.delay(i, ms, loss);
      note(`fault: node${i} link slow (${ms} ms, ${loss}%)`);
      delayed.set(i, op + between(2, 8));
      counts.delays++;
    }
    userOp(pick(nodes.filter((n) => n !== down)), op);
    await sleep(between(20, 400));
  }

  // The faults stop; the catch-up.
  if (down) await restart(down);
  lab.heal();
  console.log(`faults: operations done after ${Date.now() - t0} ms; catching up`);
  await catchUp(ids);
  let snap = await collect();
  if (divergedPaths(snap).some((d) => !d.conflict)) {
    await catchUp(ids); // a second round for what the first one revealed
    snap = await collect();
  }

  // Checks.
  const found = new Set();
  for (const s of snap) {
    for (const c of Object.values(s.files)) if (c !== null) found.add(c);
    for (const c of s.trash) found.add(c);
    for (const c of s.extra) found.add(c);
    for (const c of s.conflicts) found.add(c.localContent), found.add(c.remoteContent);
  }
  const lost = writes.filter((w) => !found.has(w.content) && !replaced.has(w.content));
  const diverged = divergedPaths(snap).filter((d) => !d.conflict);
  const conflicts = snap.reduce((k, s) => k + s.conflicts.length, 0);
  const ops = counts.edits + counts.creates + counts.deletes;
  const faults = counts.kills + counts.cuts + counts.delays;
  console.log(`faults: operations ${ops} (edits ${counts.edits}, creations ${counts.creates}, ` +
    `deletions ${counts.deletes}), faults ${faults} (kills ${counts.kills}, link cuts ${counts.cuts}, ` +
    `delays ${counts.delays}), conflicts ${conflicts}, lost versions ${lost.length}, ` +
    `diverged paths ${diverged.length}, ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  for (const w of lost) console.log(`  lost: ${w.content.trim()} (prev ${w.prev?.trim() ?? 'none'})`);
  for (const d of diverged) {
    console.log(`  diverged: ${d.path}: ${d.versions.join(' | ')}`);
    for (const n of nodes) {
      const st = JSON.parse(readOr(n.abs('~/.quillbay/sync-state.json'), '{}'));
      console.log(`    ${n.name} entry: ${JSON.stringify(st.files?.[d.path])}`);
    }
  }
  if (lost.length || diverged.length) {
    const names = new Set([...lost.map((w) => w.path), ...diverged.map((d) => d.path)]);
    console.log('  journal:');
    for (const line of journal)
      if (line.includes('fault') || [...names].some((p) => line.endsWith(p))) console.log(`    ${line}`);
    for (const s of snap)
      for (const c of s.conflicts)
        if (names.has(c.path))
          console.log(`    ${s.node.name} conflict ${c.path}: local "${c.localContent.trim()}" remote "${c.remoteContent.trim()}"`);
  }

  await stopClean(nodes);
  assert.equal(lost.length, 0, 'lost versions');
  assert.equal(diverged.length, 0, 'paths that differ between nodes without a stored conflict');
  console.log('PASS faults');
}

runMain('faults', main, () => lab?.nodes || []);
