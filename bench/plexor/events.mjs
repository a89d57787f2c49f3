// What events for clients that do not read cost the relay, and whether its
// own answers wait meanwhile: an extension (this script) sends RATE events a
// second of SIZE bytes for no session, which go to every client with a tab; CLIENTS
// clients attach a tab and then read nothing; a probe client sends
// Browser.getVersion, which the relay answers itself, every 100 ms for
// SECONDS. Prints, per relay binary and round (rounds alternate the
// binaries), the probe's min/median/max, the relay's peak memory growth
// (VmHWM) and how many of the clients were dropped.
//
//   node events.mjs <plexor binary>[,<another>...] [size] [clients] [seconds] [rounds] [rate]
//
// PLEXOR_BENCH_CPUS="client,plexor,extension" pins the processes (taskset
// lists); the extension runs in a process of its own, so that its sending
// does not delay the probe.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from '../../testing/node/node_modules/ws/wrapper.mjs';
import { freePort, removeTree, sleep, startPlexor, stopAll, waitFor } from '../../testing/node/harness.mjs';

// The extension's own process: node events.mjs --extension <port> <size> <rate>
if (process.argv[2] === '--extension') {
  const [port, size, rate] = process.argv.slice(3).map(Number);
  const ext = new WebSocket(`ws://127.0.0.1:${port}/extension`, { perMessageDeflate: false });
  let tabs = 0;
  ext.on('message', (d) => {
    const m = JSON.parse(d.toString());
    if (m.method === 'attachToTab') {
      ext.send(JSON.stringify({ id: m.id, result: { targetInfo: { targetId: `T${++tabs}`, title: '', url: 'about:blank' }, chromeTabId: tabs } }));
    } else if (m.id) {
      ext.send(JSON.stringify({ id: m.id, result: {} }));
    }
  });
  ext.on('close', () => process.exit(0));
  const event = JSON.stringify({ method: 'forwardCDPEvent', params: { connId: 'nobody', method: 'Big.event', params: { data: 'e'.repeat(size) } } });
  process.on('message', async () => {  // go
    for (let next = performance.now(); ; next += 1000 / rate) {
      if (ext.bufferedAmount < 2 * size) ext.send(event);
      await sleep(Math.max(0, next + 1000 / rate - performance.now()));
    }
  });
  await new Promise((r) => ext.once('open', r));
  process.send('open');
  await new Promise(() => {});
}

const bins = process.argv[2].split(',');
const size = Number(process.argv[3] || 8 << 20);
const clients = Number(process.argv[4] || 10);
const seconds = Number(process.argv[5] || 20);
const rounds = Number(process.argv[6] || 3);
const rate = Number(process.argv[7] || 10);
const [, plexorCpus, extensionCpus] = (process.env.PLEXOR_BENCH_CPUS || '').split(',');

async function connect(url) {
  const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 1 << 30 });
  await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
  return ws;
}

const kib = (pid, field) => {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`));
  return m ? Number(m[1]) : 0;
};

async function measure(bin) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'plexor-events-'));
  const port = await freePort();
  const relay = startPlexor(bin, port, tmp, [], { cpus: plexorCpus });
  await waitFor('the relay', async () => (await fetch(`http://127.0.0.1:${port}/extension/status`)).ok);
  const args = [process.argv[1], '--extension', String(port), String(size), String(rate)];
  const ext = extensionCpus
    ? spawn('taskset', ['-c', extensionCpus, process.execPath, ...args], { stdio: ['ignore', 'ignore', 'inherit', 'ipc'] })
    : spawn(process.execPath, args, { stdio: ['ignore', 'ignore', 'inherit', 'ipc'] });
  await new Promise((r) => ext.once('message', r));
  const quiet = [];
  let closed = 0;
  for (let i = 0; i < clients; i++) {
    const c = await connect(`ws://127.0.0.1:${port}/cdp?connId=quiet-${i}`);
    c.on('close', () => closed++);
    await new Promise((r) => {
      c.once('message', r);  // its tab is attached
      c.send(JSON.stringify({ id: 1, method: 'Target.setAutoAttach', params: {} }));
    });
    c._socket.pause();  // from now on it reads nothing
    quiet.push(c);
  }
  const probe = await connect(`ws://127.0.0.1:${port}/cdp?connId=probe`);
  const start = kib(relay.pid, 'VmRSS');
  ext.send('go');
  const took = [];
  const end = Date.now() + seconds * 1000;
  for (let id = 1; Date.now() < end; id++) {
    const t0 = performance.now();
    await new Promise((r) => {
      probe.once('message', r);
      probe.send(JSON.stringify({ id, method: 'Browser.getVersion' }));
    });
    took.push(performance.now() - t0);
    await sleep(100);
  }
  const peak = kib(relay.pid, 'VmHWM') - start;
  for (const c of quiet) c.terminate();
  probe.terminate();
  ext.kill('SIGKILL');
  await stopAll();
  await removeTree(tmp);
  return { took, peak, closed };
}

const ms = (v) => v.toFixed(1);
console.log(`${rate} events a second of ${size} B for ${clients} clients that read nothing, ${seconds} s; load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
for (let round = 1; round <= rounds; round++) {
  for (const bin of bins) {
    const { took, peak, closed } = await measure(bin);
    const sorted = [...took].sort((x, y) => x - y);
    console.log(`round ${round} ${bin}: getVersion min/median/max ${ms(sorted[0])}/${ms(sorted[sorted.length >> 1])}/${ms(sorted[sorted.length - 1])} ms over ${took.length}, ` +
      `peak memory +${Math.round(peak / 1024)} MiB, ${closed} of ${clients} dropped`);
  }
}
console.log(`load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
process.exit(0);
