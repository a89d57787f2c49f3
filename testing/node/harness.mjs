// Process helpers for the relay's end-to-end test and benchmark: Chromium
// on a closed network, the relay binary, the test extension, a page server.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const children = new Set();

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch { /* not yet */ }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function track(proc, name) {
  children.add(proc);
  proc.on('exit', () => children.delete(proc));
  proc.stderr?.on('data', (d) => process.env.PLEXOR_E2E_VERBOSE && process.stderr.write(`[${name}] ${d}`));
  return proc;
}

// Kills every child and waits until each has exited.
export async function stopAll() {
  const waits = [...children].map((p) => new Promise((r) => {
    if (p.group) {
      try { process.kill(-p.pid, 'SIGKILL'); } catch { /* gone */ }
    }
    if (p.exitCode !== null || p.signalCode !== null) return r();
    p.once('exit', r);
    try { p.kill('SIGKILL'); } catch { r(); }
  }));
  await Promise.all(waits);
}

// Removes a temp tree; helpers that outlived their parent may still write
// into it for a moment.
export async function removeTree(dir) {
  for (let i = 0; i < 20; i++) {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
      return;
    } catch {
      await sleep(100);
    }
  }
}

export function killAll() {
  for (const p of children) {
    if (p.group) {
      try { process.kill(-p.pid, 'SIGKILL'); } catch { /* gone */ }
    }
    try { p.kill('SIGKILL'); } catch { /* gone */ }
  }
}
process.on('exit', killAll);
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { killAll(); process.exit(1); });

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The command line that runs `cmd` on the given CPUs (taskset's list form,
// "2" or "4-5"), or as it is when none are given.
function pinned(cmd, args, cpus) {
  return cpus ? ['taskset', ['-c', String(cpus), cmd, ...args]] : [cmd, args];
}

export function chromiumPath() {
  return process.env.CHROMIUM || '/usr/bin/chromium';
}

// Headless Chromium with a fresh profile; resolves to its DevTools port and
// browser WebSocket URL. Its home and temporary folders lie under `tmp` too,
// so its crash reports and scratch files go when `tmp` goes. (The names are
// short: Chromium's socket path in its temporary folder must stay below 108
// bytes.) `cpus` pins it and its helpers.
export async function launchChromium(tmp, { cpus } = {}) {
  const root = fs.mkdtempSync(path.join(tmp, 'c-'));
  const profile = path.join(root, 'p');
  const home = path.join(root, 'h');
  const scratch = path.join(root, 't');
  for (const dir of [profile, home, scratch]) fs.mkdirSync(dir);
  const env = {
    ...process.env, HOME: home, TMPDIR: scratch,
    XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache'),
  };
  const proc = track(spawn(...pinned(chromiumPath(), [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`, '--remote-debugging-port=0', 'about:blank',
  ], cpus), { stdio: ['ignore', 'ignore', 'pipe'], detached: true, env }), 'chromium');
  // Chromium's helpers share its process group: they go with it.
  proc.group = true;
  const file = path.join(profile, 'DevToolsActivePort');
  const text = await waitFor('DevToolsActivePort', () =>
    fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes('\n') && fs.readFileSync(file, 'utf8'), 30000);
  const [port, wsPath] = text.trim().split('\n');
  return { proc, port: Number(port), browserURL: `ws://127.0.0.1:${port}${wsPath}` };
}

export function startPlexor(bin, port, baseDir, extraArgs = [], { cpus } = {}) {
  if (process.env.PLEXOR_E2E_DEBUG) extraArgs = [...extraArgs, '-d'];
  const proc = track(spawn(...pinned(bin, ['-p', String(port), ...extraArgs], cpus), {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, XDG_DATA_HOME: baseDir },
  }), 'plexor');
  return proc;
}

// The test extension on the relay at `relayPort`, or at `relayURL` when given.
export function startExtension(relayPort, browserURL, { cpus, relayURL } = {}) {
  return track(spawn(...pinned(process.execPath, [
    path.join(here, 'test_extension.mjs'),
    '--relay', relayURL ?? `ws://127.0.0.1:${relayPort}/extension`,
    '--chrome', browserURL,
  ], cpus), { stdio: ['ignore', 'pipe', 'pipe'] }), 'extension');
}

export async function stopProcess(proc, signal = 'SIGTERM') {
  if (proc.exitCode !== null || proc.signalCode !== null) return proc.exitCode;
  const done = new Promise((r) => proc.once('exit', (code) => r(code)));
  proc.kill(signal);
  return done;
}

export async function httpJSON(method, url) {
  const res = await fetch(url, { method });
  return { status: res.status, body: await res.json() };
}

// Serves small pages on loopback: "/" and "/two".
export async function startPageServer() {
  const pages = {
    '/': '<!doctype html><title>Plexor E2E</title><h1 id="h">hello from loopback</h1>',
    '/two': '<!doctype html><title>Second Tab</title><p id="p">second</p>',
  };
  const srv = http.createServer((req, res) => {
    const body = pages[req.url];
    res.writeHead(body ? 200 : 404, { 'content-type': 'text/html' });
    res.end(body ?? 'not found');
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { srv, base: `http://127.0.0.1:${srv.address().port}` };
}
