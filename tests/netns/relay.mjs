// Two paired nodes with no direct path between them (nftables drops every
// packet between their namespaces) that both reach a js-libp2p circuit relay,
// named to a by QUILLBAY_RELAYS and to b by its relay setting: each holds a
// reservation there, dials the other through it, and a file syncs both ways
// over the relayed connection.
// DCUtR is attempted on it; with no direct path it cannot succeed, and the
// test prints whether the connection was upgraded and the measured times.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { Lab, netnsAvailable, timeLimit, waitFor, runMain, stopClean } from './harness.mjs';

timeLimit(Number(process.env.QB_NETNS_TIME_LIMIT || 150));

if (!netnsAvailable()) {
  console.log('SKIP relay: the kernel refuses network namespaces here (needs root and netns support)');
  process.exit(0);
}

const SYNC_LIMIT_MS = 40000; // from SyncFiles to the file on the other side, reservations included
const PUNCH_LIMIT_MS = 60000; // until the hole punching attempt has ended, one way or the other
const RETRY_S = 2;
const AGENTS = '~/.claude/agents';
const PATH = `${AGENTS}/relayed.md`;
const interop = join(import.meta.dirname, '../interop');

const readOr = (n, p) => {
  try {
    return readFileSync(n.abs(p), 'utf8');
  } catch {
    return null;
  }
};

let lab;
let relay;
process.on('exit', () => relay?.exitCode === null && relay.kill('SIGKILL'));

// The js relay in namespace `ns`; resolves with its peer ID.
function startRelay(ns) {
  relay = spawn('ip', ['netns', 'exec', ns, process.execPath, join(interop, 'relay_server.mjs'), 'relay',
    '42'.repeat(32), '/ip4/0.0.0.0/tcp/4001'], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    relay.once('exit', (code) => reject(new Error(`relay exited with ${code}`)));
    createInterface({ input: relay.stdout }).once('line', (line) => resolve(JSON.parse(line).peer));
  });
}

async function main() {
  lab = Lab.create(3);
  const [a, b] = [lab.node(0), lab.node(1)];
  // No packet between node 0 and node 1, either way; both reach the relay (2).
  for (const [i, other] of [[0, 1], [1, 0]]) {
    const peer = lab.addr(other);
    execFileSync('ip', ['netns', 'exec', lab.ns(i), 'nft', '-f', '-'], {
      input: `table inet qbrelay {
        chain in {
          type filter hook input priority 0
          ip saddr ${peer} drop
        }
        chain out {
          type filter hook output priority 0
          ip daddr ${peer} drop
        }
      }\n`,
    });
  }
  const relayId = await startRelay(lab.ns(2));
  const relayAddr = `/ip4/${lab.addr(2)}/tcp/4001/p2p/${relayId}`;
  const env = { QUILLBAY_MDNS: '0', QUILLBAY_SYNC_RETRY_SECONDS: String(RETRY_S) };
  for (const n of [a, b]) mkdirSync(n.abs(AGENTS), { recursive: true });
  writeFileSync(a.abs(PATH), 'from a over the relay\n');
  // b names the relay in Settings, as a user would; a through the override.
  mkdirSync(b.abs('~/.quillbay'), { recursive: true });
  writeFileSync(b.abs('~/.quillbay/settings.json'), JSON.stringify({ relays: [relayAddr] }));
  await Promise.all([a.start({ ...env, QUILLBAY_RELAYS: relayAddr }), b.start(env)]);
  assert.deepEqual((await b.call('GetSyncRelays')).relays, [relayAddr]);
  const [ida, idb] = [await a.call('GetFullPeerID'), await b.call('GetFullPeerID')];
  for (const n of [a, b]) await n.call('AddToSyncManifest', [PATH]);
  await a.call('AddPeerByID', idb, 'b');
  await b.call('AddPeerByID', ida, 'a');

  // Until both reservations stand this may reach nobody; the retry loop
  // delivers it then.
  const t1 = Date.now();
  await a.call('SyncFiles', [PATH]);
  await waitFor('the file on b', () => readOr(b, PATH) === 'from a over the relay\n', SYNC_LIMIT_MS, 50);
  const there = (Date.now() - t1) / 1000;
  writeFileSync(b.abs(PATH), 'back from b\n');
  const t2 = Date.now();
  await b.call('SyncFiles', [PATH]);
  await waitFor('the edit on a', () => readOr(a, PATH) === 'back from b\n', SYNC_LIMIT_MS, 50);
  const back = (Date.now() - t2) / 1000;
  assert.deepEqual(await a.call('GetSyncConflicts'), []);

  const punch = /direct connection to \S+ through hole punching|hole punching to \S+ failed/;
  const outcome = await waitFor('the hole punching attempt to end',
    () => [a, b].map((n) => n.log().match(punch)?.[0]).find(Boolean), PUNCH_LIMIT_MS, 500);
  const upgraded = outcome.startsWith('direct');
  console.log(`relayed sync: file a->b ${there.toFixed(1)} s after SyncFiles (reservations included), ` +
    `b->a ${back.toFixed(2)} s (limit ${SYNC_LIMIT_MS / 1000} s); DCUtR attempted, connection ` +
    `${upgraded ? 'upgraded to direct' : 'not upgraded (no direct path), stays relayed'}`);
  assert.equal(upgraded, false, 'a direct connection appeared where no packet can pass');

  await stopClean([a, b]);
  console.log('PASS relay');
}

runMain('relay', main, () => lab?.nodes || []);
