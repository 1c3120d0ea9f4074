// Network-namespace harness for multi-node tests of quillbay-web.
//
// `Lab.create(n)` builds n node namespaces, each joined by a veth pair to one
// bridge in a router namespace (multicast on, no snooping, so mDNS flows),
// and registers everything for removal on every way out of the process:
// normal end, thrown error, signal or the overall time limit. `lab.node(i)`
// runs quillbay-web inside namespace i with its own home; the test process
// reaches the bridge's 127.0.0.1 listener there through a small proxy that
// runs in the namespace and listens on a Unix socket file.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { connect } from 'node:net';
import { request } from 'node:http';
import { createInterface } from 'node:readline';
import { mkdtempSync, mkdirSync, openSync, closeSync, readFileSync, rmSync, writeSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const here = import.meta.dirname;
export const buildDir = process.env.QB_BUILD_DIR || join(here, '../../build-asan');

// ---------------------------------------------------------------- cleanup

const children = new Set(); // live child processes we started
const namespaces = []; // namespaces we created, removed in reverse order
const tempDirs = [];
let keepTemp = !!process.env.QB_NETNS_KEEP;

function cleanupNow() {
  for (const c of children) {
    try {
      if (c.exitCode === null && c.signalCode === null) process.kill(c.pid, 'SIGKILL');
    } catch {}
  }
  children.clear();
  while (namespaces.length) {
    const ns = namespaces.pop();
    try {
      execFileSync('ip', ['netns', 'del', ns], { stdio: 'ignore' });
    } catch {}
  }
  if (!keepTemp) for (const d of tempDirs.splice(0)) rmSync(d, { recursive: true, force: true });
}

process.on('exit', cleanupNow);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    console.error(`netns: ${sig}, cleaning up`);
    process.exit(130);
  });
}
process.on('uncaughtException', (e) => {
  console.error('netns: FAIL:', e?.stack || e);
  failed();
  process.exit(1);
});
process.on('unhandledRejection', (e) => {
  console.error('netns: FAIL:', e?.stack || e);
  process.exit(1);
});

// After a failure: keep the homes and logs if QB_NETNS_KEEP_ON_FAIL is set.
export function failed() {
  if (process.env.QB_NETNS_KEEP_ON_FAIL) {
    keepTemp = true;
    console.error(`netns: kept ${tempDirs.join(' ')}`);
  }
}

// Stops the nodes and checks that no sanitizer reported anything in their logs.
export async function stopClean(nodes) {
  await Promise.all(nodes.map((n) => n.stop()));
  for (const n of nodes) {
    const bad = n.log().match(/ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer).*|runtime error:.*/);
    assert.equal(bad, null, `${n.name} log: ${bad}`);
  }
}

// Runs a test's `main`: exits 0 when it resolves; on a failure prints the
// error and the last `tail` lines of the log of each node `nodes()` names,
// keeps the temp files if asked, and exits 1.
export function runMain(name, main, nodes, tail = 60) {
  main().then(
    () => process.exit(0),
    (e) => {
      console.error(`FAIL ${name}:`, e?.stack || e);
      for (const n of nodes()) {
        console.error(`---- last lines of ${n.name}'s log (${n.logPath})`);
        console.error(n.log().split('\n').slice(-tail).join('\n'));
      }
      failed();
      process.exit(1);
    },
  );
}

// Ends the process (with cleanup) if it runs longer than `seconds`.
export function timeLimit(seconds) {
  setTimeout(() => {
    console.error(`netns: FAIL: time limit of ${seconds}s reached`);
    process.exit(1);
  }, seconds * 1000).unref();
}

export function tempDir(label) {
  const d = mkdtempSync(join(tmpdir(), `qb-netns-${label}-`));
  tempDirs.push(d);
  return d;
}

// ---------------------------------------------------------------- helpers

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function run(cmd, args, { ignoreError = false } = {}) {
  try {
    return execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  } catch (e) {
    if (ignoreError) return '';
    throw new Error(`${cmd} ${args.join(' ')}: ${e.stderr?.toString().trim() || e.message}`);
  }
}

// Polls `fn` until it returns a truthy value; throws `what` after `ms`.
export async function waitFor(what, fn, ms = 20000, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

// Whether this kernel lets us make network namespaces (root, netns support).
export function netnsAvailable() {
  const probe = `qb${randomBytes(4).toString('hex')}-probe`;
  try {
    execFileSync('ip', ['netns', 'add', probe], { stdio: 'ignore' });
  } catch {
    return false;
  }
  execFileSync('ip', ['netns', 'del', probe], { stdio: 'ignore' });
  return true;
}

// ---------------------------------------------------------------- the lab

export class Lab {
  static create(n, prefix = process.env.QB_NETNS_PREFIX || `qb${randomBytes(3).toString('hex')}`) {
    const lab = new Lab(n, prefix);
    lab.#build();
    return lab;
  }

  constructor(n, prefix) {
    this.n = n;
    this.prefix = prefix;
    this.router = `${prefix}-r`;
    this.dir = tempDir(prefix);
    this.nodes = [];
    this.faults = [];
  }

  ns(i) {
    return `${this.prefix}-${i}`;
  }

  addr(i) {
    return `10.203.0.${i + 1}`;
  }

  #addNs(name) {
    run('ip', ['netns', 'add', name]);
    namespaces.push(name);
    // No duplicate-address wait: link-local IPv6 is usable at once.
    run('ip', ['netns', 'exec', name, 'sysctl', '-qw', 'net.ipv6.conf.all.accept_dad=0',
      'net.ipv6.conf.default.accept_dad=0']);
    run('ip', ['-n', name, 'link', 'set', 'lo', 'up']);
  }

  #build() {
    this.#addNs(this.router);
    run('ip', ['-n', this.router, 'link', 'add', 'br0', 'type', 'bridge', 'mcast_snooping', '0']);
    run('ip', ['-n', this.router, 'link', 'set', 'br0', 'up']);
    for (let i = 0; i < this.n; i++) {
      const ns = this.ns(i);
      this.#addNs(ns);
      run('ip', ['-n', this.router, 'link', 'add', `b${i}`, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', ns]);
      run('ip', ['-n', this.router, 'link', 'set', `b${i}`, 'master', 'br0', 'up']);
      run('ip', ['-n', ns, 'addr', 'add', `${this.addr(i)}/24`, 'dev', 'eth0']);
      run('ip', ['-n', ns, 'link', 'set', 'eth0', 'multicast', 'on', 'up']);
      run('ip', ['-n', ns, 'route', 'add', '224.0.0.0/4', 'dev', 'eth0']);
    }
  }

  // Takes node i's link down at the bridge side (its routes stay in place).
  cut(i) {
    run('ip', ['-n', this.router, 'link', 'set', `b${i}`, 'down']);
  }

  restore(i) {
    run('ip', ['-n', this.router, 'link', 'set', `b${i}`, 'up']);
  }

  // Delay (ms) and loss (percent) on node i's link, both directions. Uses
  // netem where the kernel has it; otherwise (no sch_netem) a slow token
  // bucket whose queue holds `ms` of traffic: packets wait up to that long
  // and what does not fit is dropped.
  delay(i, ms, lossPct = 0) {
    if (this.netem === undefined) this.netem = this.#probeNetem();
    const qdisc = this.netem
      ? ['root', 'netem', 'delay', `${ms}ms`, `${Math.max(1, ms >> 2)}ms`, 'loss', `${lossPct}%`]
      : ['root', 'tbf', 'rate', `${Math.max(64, 512 - lossPct * 48)}kbit`, 'burst', '4kb', 'latency', `${ms}ms`];
    run('tc', ['-n', this.router, 'qdisc', 'replace', 'dev', `b${i}`, ...qdisc]);
    run('tc', ['-n', this.ns(i), 'qdisc', 'replace', 'dev', 'eth0', ...qdisc]);
  }

  #probeNetem() {
    const ok = run('tc', ['-n', this.router, 'qdisc', 'replace', 'dev', 'br0', 'root', 'netem', 'delay', '1ms'],
      { ignoreError: true }) !== '' || this.#hasQdisc('netem');
    run('tc', ['-n', this.router, 'qdisc', 'del', 'dev', 'br0', 'root'], { ignoreError: true });
    if (!ok) console.log('netns: no netem in this kernel; delay and loss come from a slow token bucket (tbf)');
    return ok;
  }

  #hasQdisc(kind) {
    return run('tc', ['-n', this.router, 'qdisc', 'show', 'dev', 'br0'], { ignoreError: true }).includes(kind);
  }

  clearDelay(i) {
    run('tc', ['-n', this.router, 'qdisc', 'del', 'dev', `b${i}`, 'root'], { ignoreError: true });
    run('tc', ['-n', this.ns(i), 'qdisc', 'del', 'dev', 'eth0', 'root'], { ignoreError: true });
  }

  heal() {
    for (let i = 0; i < this.n; i++) {
      this.restore(i);
      this.clearDelay(i);
    }
  }

  node(i) {
    if (!this.nodes[i]) this.nodes[i] = new QbNode(this, i);
    return this.nodes[i];
  }

  destroy() {
    cleanupNow();
  }
}

// ---------------------------------------------------------------- one node

export class QbNode {
  constructor(lab, i) {
    this.lab = lab;
    this.i = i;
    this.name = `node${i}`;
    this.ns = lab.ns(i);
    this.home = join(lab.dir, `home${i}`);
    mkdirSync(this.home, { recursive: true });
    this.logPath = join(lab.dir, `node${i}.log`);
    this.sock = join(lab.dir, `proxy${i}.sock`);
    this.events = []; // every event seen, across restarts: {name, payload, at}
    this.waiters = new Set();
    this.proc = null;
    this.proxy = null;
    this.starts = 0;
  }

  async #startProxy() {
    if (this.proxy) return;
    const p = spawn('ip', ['netns', 'exec', this.ns, process.execPath, join(here, 'proxy.mjs'), this.sock], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    children.add(p);
    p.on('exit', () => children.delete(p));
    await new Promise((resolve, reject) => {
      p.once('exit', (code) => reject(new Error(`proxy in ${this.ns} exited with ${code}`)));
      createInterface({ input: p.stdout }).once('line', resolve);
    });
    this.proxy = p;
  }

  // Starts quillbay-web in the namespace; resolves once its address is read
  // and the event stream is subscribed.
  async start(extraEnv = {}) {
    await this.#startProxy();
    const log = openSync(this.logPath, 'a');
    writeSync(log, `---- start ${++this.starts} at ${new Date().toISOString()}\n`);
    const env = {
      HOME: this.home,
      QUILLBAY_SANDBOX: '1',
      QUILLBAY_MDNS: '1',
      QUILLBAY_LISTEN: '/ip4/0.0.0.0/tcp/0',
      ASAN_OPTIONS: 'detect_leaks=0',
      ...extraEnv,
    };
    const envArgs = Object.entries(env).map(([k, v]) => `${k}=${v}`);
    const proc = spawn('ip', ['netns', 'exec', this.ns, 'env', '-i', `PATH=${process.env.PATH}`, ...envArgs,
      join(buildDir, 'quillbay-web'), '--port', '0'], { stdio: ['ignore', 'pipe', log] });
    closeSync(log);
    children.add(proc);
    this.proc = proc;
    proc.on('exit', () => children.delete(proc));
    const url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${this.name}: no address printed`)), 30000);
      proc.once('exit', (code, sig) => {
        clearTimeout(timer);
        reject(new Error(`${this.name}: quillbay-web exited (${code ?? sig}) before printing its address`));
      });
      createInterface({ input: proc.stdout }).once('line', (line) => {
        clearTimeout(timer);
        resolve(line.trim());
      });
    });
    const u = new URL(url);
    this.port = Number(u.port);
    this.token = u.searchParams.get('token');
    await this.#subscribe(proc);
    return this;
  }

  #connect() {
    const s = connect(this.sock);
    s.write(`${this.port}\n`);
    return s;
  }

  #subscribe(proc) {
    return new Promise((resolve, reject) => {
      const req = request(
        { createConnection: () => this.#connect(), path: `/api/events?token=${this.token}`, method: 'GET' },
        (res) => {
          if (res.statusCode !== 200) return reject(new Error(`${this.name}: events: HTTP ${res.statusCode}`));
          let buf = '';
          res.setEncoding('utf8');
          res.on('data', (chunk) => {
            buf += chunk;
            let k;
            while ((k = buf.indexOf('\n\n')) >= 0) {
              const block = buf.slice(0, k);
              buf = buf.slice(k + 2);
              if (block.startsWith(': connected')) resolve();
              for (const line of block.split('\n')) {
                if (!line.startsWith('data: ')) continue;
                const ev = JSON.parse(line.slice(6));
                this.#onEvent({ name: ev.name, payload: ev.payload, at: Date.now(), start: this.starts });
              }
            }
          });
          res.on('error', () => {});
        },
      );
      req.on('error', (e) => (proc.exitCode === null ? reject(e) : resolve()));
      req.end();
    });
  }

  #onEvent(ev) {
    this.events.push(ev);
    for (const w of this.waiters) {
      if (w.pred(ev)) {
        this.waiters.delete(w);
        w.resolve(ev);
      }
    }
  }

  // Resolves with the first event (seen after `since`, an index into
  // this.events) that matches `pred`.
  waitEvent(what, pred, ms = 20000, since = 0) {
    const seen = this.events.slice(since).find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      const timer = setTimeout(() => {
        this.waiters.delete(w);
        reject(new Error(`${this.name}: timed out waiting for ${what}`));
      }, ms);
      w.resolve = (ev) => {
        clearTimeout(timer);
        resolve(ev);
      };
      this.waiters.add(w);
    });
  }

  // Calls a bound method; resolves with its result or rejects with its error.
  call(method, ...args) {
    const body = JSON.stringify({ method, args });
    return new Promise((resolve, reject) => {
      const req = request(
        {
          createConnection: () => this.#connect(),
          path: '/api/call',
          method: 'POST',
          headers: {
            'Content-Type': 'application/json',
            'Content-Length': Buffer.byteLength(body),
            'X-Quillbay-Token': this.token,
          },
        },
        (res) => {
          let text = '';
          res.setEncoding('utf8');
          res.on('data', (c) => (text += c));
          res.on('end', () => {
            let j;
            try {
              j = JSON.parse(text);
            } catch {
              return reject(new Error(`${this.name}: ${method}: bad reply ${res.statusCode}: ${text}`));
            }
            if ('error' in j) reject(new Error(`${this.name}: ${method}: ${j.error}`));
            else resolve(j.result);
          });
        },
      );
      req.setTimeout(60000, () => req.destroy(new Error(`${this.name}: ${method}: no answer`)));
      req.on('error', reject);
      req.end(body);
    });
  }

  running() {
    return !!this.proc && this.proc.exitCode === null && this.proc.signalCode === null;
  }

  async #stopWith(sig) {
    const p = this.proc;
    if (!p || p.exitCode !== null || p.signalCode !== null) return;
    const done = new Promise((r) => p.once('exit', r));
    p.kill(sig);
    const t = setTimeout(() => p.kill('SIGKILL'), 20000);
    await done;
    clearTimeout(t);
  }

  stop() {
    return this.#stopWith('SIGTERM');
  }

  kill() {
    return this.#stopWith('SIGKILL');
  }

  // Absolute path of a sync path ("~/x") in this node's home.
  abs(syncPath) {
    return join(this.home, syncPath.slice(2));
  }

  log() {
    try {
      return readFileSync(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }
}
