// Shared helpers of the browser tests: a fixture home, the quillbay-web
// binary on 127.0.0.1, and Debian's chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const buildDir = process.env.QB_BUILD_DIR || join(import.meta.dirname, '../../build');

// Writes `files` (relative path -> content) under a new temporary home.
export function makeHome(files) {
  const home = mkdtempSync(join(tmpdir(), 'qb-e2e-'));
  for (const [rel, content] of Object.entries(files)) {
    const p = join(home, rel);
    mkdirSync(dirname(p), { recursive: true });
    writeFileSync(p, content);
  }
  return home;
}

export function removeHome(home) {
  rmSync(home, { recursive: true, force: true });
}

// Starts quillbay-web with HOME=home (plus `extraEnv`, e.g. loopback
// endpoints); resolves once it printed its address.
export async function startWeb(home, extraEnv = {}) {
  const proc = spawn(join(buildDir, 'quillbay-web'), ['--port', '0'], {
    env: { ...process.env, ...extraEnv, HOME: home, QUILLBAY_SANDBOX: '1' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('quillbay-web did not print its address')), 20000);
    proc.once('exit', (code) => reject(new Error(`quillbay-web exited with ${code}`)));
    createInterface({ input: proc.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
  const u = new URL(url);
  const token = u.searchParams.get('token');
  const origin = u.origin;
  async function post(path, body) {
    const r = await fetch(origin + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Quillbay-Token': token },
      body: JSON.stringify(body),
    });
    return r.json();
  }
  return {
    url,
    origin,
    token,
    call: (method, ...args) => post('/api/call', { method, args }),
    nextDirectory: (path) => post('/api/test/next-directory', { path }),
    async stop() {
      if (proc.exitCode !== null) return;
      const done = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await done;
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}
