// Two paired nodes that reach each other only past addresses that do not
// answer: (a) each announces first an address whose packets are dropped
// (TCP and QUIC), (b) TCP between them is dropped and only QUIC passes.
// Each pair must connect and sync a file both ways within the stated times;
// prints the measured times. The drops are nftables rules inside the nodes'
// own namespaces.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { Lab, netnsAvailable, timeLimit, waitFor, runMain, stopClean } from './harness.mjs';

timeLimit(Number(process.env.QB_NETNS_TIME_LIMIT || 150));

if (!netnsAvailable()) {
  console.log('SKIP dial: the kernel refuses network namespaces here (needs root and netns support)');
  process.exit(0);
}

const CONNECT_LIMIT_MS = 30000; // from pairing to connected, mDNS sighting included
const SYNC_LIMIT_MS = 10000; // from SyncFiles to the file on the other side
const AGENTS = '~/.claude/agents';
const PATH = `${AGENTS}/dial.md`;
const prefix = process.env.QB_NETNS_PREFIX || `qbdial${process.pid}`;

const readOr = (n, p) => {
  try {
    return readFileSync(n.abs(p), 'utf8');
  } catch {
    return null;
  }
};

function nft(lab, i, rules) {
  execFileSync('ip', ['netns', 'exec', lab.ns(i), 'nft', '-f', '-'], { input: rules });
}

// Packets the drop rule of node i counted.
function dropped(lab, i) {
  const out = execFileSync('ip', ['netns', 'exec', lab.ns(i), 'nft', 'list', 'table', 'inet', 'qbdial']).toString();
  const m = out.match(/counter packets (\d+)/);
  return m ? Number(m[1]) : 0;
}

const labs = [];

// Starts both nodes with `env(i)`, pairs them, and syncs one file each way.
async function pairAndSync(lab, env) {
  const [a, b] = [lab.node(0), lab.node(1)];
  for (const n of [a, b]) mkdirSync(n.abs(AGENTS), { recursive: true });
  writeFileSync(a.abs(PATH), 'from a\n');
  await Promise.all([a.start(env(0)), b.start(env(1))]);
  const [ida, idb] = [await a.call('GetFullPeerID'), await b.call('GetFullPeerID')];
  for (const n of [a, b]) await n.call('AddToSyncManifest', [PATH]);
  const t0 = Date.now();
  await a.call('AddPeerByID', idb, 'b');
  await b.call('AddPeerByID', ida, 'a');
  await waitFor('both connected', async () =>
    (await a.call('GetSyncStatus')).connectedPeers === 1 && (await b.call('GetSyncStatus')).connectedPeers === 1,
  CONNECT_LIMIT_MS);
  const connected = (Date.now() - t0) / 1000;
  const t1 = Date.now();
  assert.equal((await a.call('SyncFiles', [PATH])).delivered, 1);
  await waitFor('the file on b', () => readOr(b, PATH) === 'from a\n', SYNC_LIMIT_MS, 50);
  const there = (Date.now() - t1) / 1000;
  writeFileSync(b.abs(PATH), 'back from b\n');
  const t2 = Date.now();
  assert.equal((await b.call('SyncFiles', [PATH])).delivered, 1);
  await waitFor('the edit on a', () => readOr(a, PATH) === 'back from b\n', SYNC_LIMIT_MS, 50);
  const back = (Date.now() - t2) / 1000;
  await stopClean([a, b]);
  return { connected, there, back };
}

function report(name, t) {
  console.log(`${name}: connected ${t.connected.toFixed(1)} s after pairing (limit ${CONNECT_LIMIT_MS / 1000} s), ` +
    `file a->b ${t.there.toFixed(2)} s, b->a ${t.back.toFixed(2)} s (limit ${SYNC_LIMIT_MS / 1000} s)`);
}

async function deadFirstAddress() {
  const lab = Lab.create(2, `${prefix}a`);
  labs.push(lab);
  const dead = (i) => `10.203.0.${101 + i}`;
  for (const i of [0, 1]) {
    execFileSync('ip', ['-n', lab.ns(i), 'addr', 'add', `${dead(i)}/24`, 'dev', 'eth0']);
    nft(lab, i, `table inet qbdial {\n chain in {\n type filter hook input priority 0\n ip daddr ${dead(i)} counter drop\n }\n}\n`);
  }
  // The dead address is listed, and so announced, first.
  const env = (i) => ({
    QUILLBAY_LISTEN: [dead(i), lab.addr(i)].flatMap((ip) => [`/ip4/${ip}/udp/0/quic-v1`, `/ip4/${ip}/tcp/0`]).join(','),
  });
  const t = await pairAndSync(lab, env);
  // Whichever side dialled first met the other's dead address first.
  assert.ok(dropped(lab, 0) + dropped(lab, 1) > 0, 'no dead address was ever dialled');
  report('dead first address', t);
  lab.destroy();
}

async function tcpDropped() {
  const lab = Lab.create(2, `${prefix}b`);
  labs.push(lab);
  for (const i of [0, 1])
    nft(lab, i, 'table inet qbdial {\n chain in {\n type filter hook input priority 0\n iifname != "lo" meta l4proto tcp counter drop\n }\n}\n');
  const env = () => ({ QUILLBAY_LISTEN: '/ip4/0.0.0.0/tcp/0,/ip4/0.0.0.0/udp/0/quic-v1' });
  const t = await pairAndSync(lab, env);
  report('TCP dropped, QUIC open', t);
  lab.destroy();
}

async function main() {
  await deadFirstAddress();
  await tcpDropped();
  console.log('PASS dial');
}

runMain('dial', main, () => labs.flatMap((l) => l.nodes));
