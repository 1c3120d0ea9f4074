// An edit made while the link to the paired peer is down arrives after the
// link is back, without anyone doing anything: the broadcast that failed is
// kept for that peer and retried. SyncFiles during the outage reports that
// no device got the announcement. Prints the time from the link's return to
// the file's arrival.
//
// The outage lasts OUTAGE_S seconds (60 by default: a minute, well past the
// 30 s a stream open may wait, so the first broadcast surely fails and the
// connection is given up for dead). Retries run every
// QUILLBAY_SYNC_RETRY_SECONDS (5 here, 15 by default).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { Lab, netnsAvailable, sleep, timeLimit, waitFor, runMain, stopClean } from './harness.mjs';

const OUTAGE_S = Number(process.env.QB_OUTAGE_SECONDS || 60);
const RETRY_S = 5;
timeLimit(OUTAGE_S + 100);

if (!netnsAvailable()) {
  console.log('SKIP outage: the kernel refuses network namespaces here (needs root and netns support)');
  process.exit(0);
}

const AGENTS = '~/.claude/agents';
const PATH = `${AGENTS}/outage.md`;
const readOr = (n, p) => {
  try {
    return readFileSync(n.abs(p), 'utf8');
  } catch {
    return null;
  }
};

let lab;

async function main() {
  lab = Lab.create(2);
  const [a, b] = [lab.node(0), lab.node(1)];
  for (const n of [a, b]) mkdirSync(n.abs(AGENTS), { recursive: true });
  writeFileSync(a.abs(PATH), 'before the outage\n');
  const env = { QUILLBAY_SYNC_RETRY_SECONDS: String(RETRY_S) };
  await Promise.all([a.start(env), b.start(env)]);
  const [ida, idb] = [await a.call('GetFullPeerID'), await b.call('GetFullPeerID')];
  for (const n of [a, b]) await n.call('AddToSyncManifest', [PATH]);
  // Paired at once: a dial that finds no address yet is made again at the
  // next mDNS sighting.
  await a.call('AddPeerByID', idb, 'b');
  await b.call('AddPeerByID', ida, 'a');
  await waitFor('both connected', async () =>
    (await a.call('GetSyncStatus')).connectedPeers === 1 && (await b.call('GetSyncStatus')).connectedPeers === 1,
  40000);
  const first = await a.call('SyncFiles', [PATH]);
  assert.equal(first.delivered, 1);
  await waitFor('first version on b', () => readOr(b, PATH) === 'before the outage\n');

  console.log(`-- link of a down for ${OUTAGE_S} s; a edits and asks to sync`);
  lab.cut(0);
  const tCut = Date.now();
  writeFileSync(a.abs(PATH), 'written during the outage\n'); // an outside writer: the engine's watch sees it
  const during = await a.call('SyncFiles', [PATH]);
  assert.equal(during.delivered, 0, 'SyncFiles during the outage reaches nobody');
  console.log(`SyncFiles during the outage answered after ${((Date.now() - tCut) / 1000).toFixed(1)} s: delivered 0`);
  await sleep(Math.max(0, OUTAGE_S * 1000 - (Date.now() - tCut)));
  assert.equal(readOr(b, PATH), 'before the outage\n');

  lab.restore(0);
  const tUp = Date.now();
  await waitFor('the edit on b', () => readOr(b, PATH) === 'written during the outage\n', 60000, 100);
  const secs = (Date.now() - tUp) / 1000;
  console.log(`edit arrived ${secs.toFixed(1)} s after the link came back (outage ${OUTAGE_S} s, retry every ${RETRY_S} s)`);
  assert.deepEqual(await b.call('GetSyncConflicts'), []);

  await stopClean([a, b]);
  console.log('PASS outage');
}

runMain('outage', main, () => lab?.nodes || []);
