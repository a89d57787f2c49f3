// Round trips of a small CDP command (Runtime.evaluate of "1") in one run,
// in alternating rounds, over three paths to the same Chromium:
//   direct    the client on Chromium's own DevTools endpoint;
//   extension the client driving a test extension itself, the way the relay
//             does (forwardCDPCommand), with no relay: the extension's own cost;
//   plexor    the client on Plexor, which forwards through the test extension.
// The relay's share is what the plexor path adds to the extension path.
//
//   node bench.mjs <plexor binary>[,<another>...] [seconds per measurement] [rounds]
//
// Several binaries (a change against its base) each get their own relay and
// test extension and take their turn in every round.
// PLEXOR_BENCH_CPUS="client,plexor,extension,chromium" pins the processes
// (taskset lists; `run` pins the client). PLEXOR_BENCH_SYSCALLS=1 counts the
// relay's system calls with perf during its rounds.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket, { WebSocketServer } from '../../testing/node/node_modules/ws/wrapper.mjs';
import {
  freePort, httpJSON, launchChromium, removeTree, startExtension, startPlexor, stopAll, waitFor,
} from '../../testing/node/harness.mjs';

const bins = process.argv[2].split(',');
const seconds = Number(process.argv[3] || 3);
const ROUNDS = Math.max(5, Number(process.argv[4] || 5));
const CONCURRENCY = 32;
const [, plexorCpus, extensionCpus, chromiumCpus] = (process.env.PLEXOR_BENCH_CPUS || '').split(',');

class Client {
  // `wrap` turns a CDP command into the message sent; replies carry its id.
  constructor(ws, wrap = (m) => m) {
    this.ws = ws;
    this.wrap = wrap;
    this.nextId = 1;
    this.pending = new Map();
    this.events = [];
    this.ws.on('message', (d) => {
      const m = JSON.parse(d.toString());
      if (m.id !== undefined && this.pending.has(m.id)) {
        const p = this.pending.get(m.id);
        this.pending.delete(m.id);
        m.error ? p.reject(new Error(m.error.message ?? m.error)) : p.resolve(m.result);
      } else if (m.method) {
        this.events.push(m);
      }
    });
  }
  static async connect(url) {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
    return new Client(ws);
  }
  request(msg) {
    this.ws.send(JSON.stringify(msg));
    return new Promise((resolve, reject) => this.pending.set(msg.id, { resolve, reject }));
  }
  send(method, params = {}, sessionId) {
    const msg = { id: this.nextId++, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return this.request(this.wrap(msg));
  }
}

async function measure(client, sessionId) {
  const evaluate = () => client.send('Runtime.evaluate', { expression: '1' }, sessionId);
  for (let i = 0; i < 300; i++) await evaluate();
  // Latency: one command at a time.
  const lat = [];
  let end = Date.now() + seconds * 1000 / 2;
  while (Date.now() < end) {
    const t = process.hrtime.bigint();
    await evaluate();
    lat.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  lat.sort((a, b) => a - b);
  // Rate: a fixed number of commands in flight.
  let done = 0;
  end = Date.now() + seconds * 1000 / 2;
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: CONCURRENCY }, async () => {
    while (Date.now() < end) {
      await evaluate();
      done++;
    }
  }));
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  return { p50: lat[Math.floor(lat.length / 2)], p99: lat[Math.floor(lat.length * 0.99)], rate: done / secs };
}

// CPU seconds (user + system) a process has used so far.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in ticks of 1/100 s
}

// Counts a process's system calls, by kind, until the returned function is
// called.
const SYSCALLS = ['epoll_wait', 'recvmsg', 'sendto', 'sendmsg', 'writev', 'write', 'futex'];
function countSyscalls(pid) {
  const events = ['raw_syscalls:sys_enter', ...SYSCALLS.map((n) => `syscalls:sys_enter_${n}`)];
  const perf = spawn('perf', ['stat', '-x', ',', '-e', events.join(','), '-p', String(pid)],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  perf.stderr.on('data', (d) => { err += d; });
  const started = new Promise((r) => setTimeout(r, 300));
  return {
    started,
    stop: () => new Promise((resolve) => {
      perf.once('exit', () => {
        const count = (name) => Number(err.split('\n').find((l) => l.split(',')[2] === name)?.split(',')[0]) || 0;
        const n = { all: count('raw_syscalls:sys_enter') };
        for (const k of SYSCALLS) n[k] = count(`syscalls:sys_enter_${k}`);
        resolve(n);
      });
      perf.kill('SIGINT');
    }),
  };
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
const spread = (xs, digits = 3) => {
  const s = sorted(xs);
  return `${s[0].toFixed(digits)} / ${median(s).toFixed(digits)} / ${s[s.length - 1].toFixed(digits)}`;
};

// A stand-in for the relay's extension side: the test extension connects
// here, and the client's commands reach it as the relay would send them.
async function soloExtension(browserURL) {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
  await new Promise((r) => wss.once('listening', r));
  const connected = new Promise((r) => wss.once('connection', r));
  const proc = startExtension(0, browserURL, {
    cpus: extensionCpus, relayURL: `ws://127.0.0.1:${wss.address().port}/extension`,
  });
  const ws = await connected;
  let nextId = 1 << 30;  // requests of the bench itself, apart from the client's
  const client = new Client(ws, (m) => ({
    id: m.id, method: 'forwardCDPCommand', params: { method: m.method, params: m.params, connId: 'solo' },
  }));
  await client.request({ id: nextId++, method: 'attachToTab', params: { connId: 'solo', newTab: true } });
  return { wss, proc, client };
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'plexor-bench-'));
  const load = [os.loadavg()[0]];
  try {
    const chrome = await launchChromium(tmp, { cpus: chromiumCpus });

    // Direct: our own page, our own flattened session.
    const direct = await Client.connect(chrome.browserURL);
    const { targetId } = await direct.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId: directSession } = await direct.send('Target.attachToTarget', { targetId, flatten: true });

    // The extension alone, on a tab of its own.
    const solo = await soloExtension(chrome.browserURL);

    // Through each relay, with its own test extension: auto-attach gives the
    // page's CDP session id.
    const relays = [];
    for (const [i, bin] of bins.entries()) {
      const port = await freePort();
      const plexor = startPlexor(bin, port, path.join(tmp, `r${i}`), [], { cpus: plexorCpus });
      const status = `http://127.0.0.1:${port}/extension/status`;
      await waitFor('relay', async () => (await httpJSON('GET', status)).status === 200);
      const extension = startExtension(port, chrome.browserURL, { cpus: extensionCpus });
      await waitFor('extension', async () => (await httpJSON('GET', status)).body.connected);
      const client = await Client.connect(`ws://127.0.0.1:${port}/cdp?connId=bench`);
      await client.send('Target.setAutoAttach', { autoAttach: true, flatten: true, newTab: true });
      const attached = client.events.find((e) => e.method === 'Target.attachedToTarget');
      relays.push({
        name: bins.length > 1 ? `plexor ${i + 1}` : 'plexor', bin, plexor, extension, client,
        session: attached.params.sessionId, runs: [],
        cpu: { relay: 0, extension: 0, trips: 0 }, sys: { trips: 0 },
      });
    }

    const runs = { direct: [], solo: [] };
    const cpu = { solo: 0, soloTrips: 0 };
    for (let r = 0; r < ROUNDS; r++) {
      runs.direct.push(await measure(direct, directSession));

      const before = [cpuSeconds(solo.proc.pid), solo.client.nextId];
      runs.solo.push(await measure(solo.client));
      cpu.solo += cpuSeconds(solo.proc.pid) - before[0];
      cpu.soloTrips += solo.client.nextId - before[1];

      for (const rl of relays) {
        const counter = process.env.PLEXOR_BENCH_SYSCALLS ? countSyscalls(rl.plexor.pid) : null;
        if (counter) await counter.started;
        const b = [cpuSeconds(rl.plexor.pid), cpuSeconds(rl.extension.pid), rl.client.nextId];
        rl.runs.push(await measure(rl.client, rl.session));
        rl.cpu.relay += cpuSeconds(rl.plexor.pid) - b[0];
        rl.cpu.extension += cpuSeconds(rl.extension.pid) - b[1];
        rl.cpu.trips += rl.client.nextId - b[2];
        if (counter) {
          const n = await counter.stop();
          for (const [k, v] of Object.entries(n)) rl.sys[k] = (rl.sys[k] || 0) + v;
          rl.sys.trips += rl.client.nextId - b[2];
        }
      }
      load.push(os.loadavg()[0]);
    }
    const col = (xs, key) => xs.map((x) => x[key]);
    const each = (f) => runs.direct.map((_, i) => f(i));
    console.log(`Runtime.evaluate("1"), ${ROUNDS} alternating rounds of ${seconds}s; min / median / max of the rounds`);
    console.log(`CPUs: client ${process.env.PLEXOR_BENCH_CPUS ? process.env.PLEXOR_BENCH_CPUS.split(',')[0] : 'any'}, ` +
      `plexor ${plexorCpus || 'any'}, extension ${extensionCpus || 'any'}, chromium ${chromiumCpus || 'any'}`);
    const arms = [['direct   ', runs.direct], ['extension', runs.solo], ...relays.map((rl) => [rl.name, rl.runs])];
    for (const [name, xs] of arms) {
      console.log(`${name}: ${spread(col(xs, 'rate'), 0)} round trips/s with ${CONCURRENCY} in flight; ` +
        `p50 ${spread(col(xs, 'p50'))} ms; p99 ${spread(col(xs, 'p99'))} ms`);
    }
    const rate = (xs, i) => xs[i].rate;
    const p50 = (xs, i) => xs[i].p50;
    console.log(`the test extension alone: rate extension/direct ${spread(each((i) => rate(runs.solo, i) / rate(runs.direct, i)), 2)}; ` +
      `added p50 ${spread(each((i) => p50(runs.solo, i) - p50(runs.direct, i)))} ms; ` +
      `CPU ${(cpu.solo / cpu.soloTrips * 1e6).toFixed(1)} µs per round trip`);
    for (const rl of relays) {
      if (relays.length > 1) console.log(`${rl.name}: ${rl.bin}`);
      console.log(`  rate plexor/direct ${spread(each((i) => rate(rl.runs, i) / rate(runs.direct, i)), 2)} (target >= 0.80); ` +
        `added p50 ${spread(each((i) => p50(rl.runs, i) - p50(runs.direct, i)))} ms (target < 0.5 ms)`);
      console.log(`  the relay's share: rate plexor/extension ${spread(each((i) => rate(rl.runs, i) / rate(runs.solo, i)), 2)}; ` +
        `added p50 ${spread(each((i) => p50(rl.runs, i) - p50(runs.solo, i)))} ms`);
      console.log(`  CPU per round trip: plexor ${(rl.cpu.relay / rl.cpu.trips * 1e6).toFixed(1)} µs, ` +
        `its test extension ${(rl.cpu.extension / rl.cpu.trips * 1e6).toFixed(1)} µs`);
      if (rl.sys.trips) {
        const per = (k) => (rl.sys[k] / rl.sys.trips).toFixed(2);
        console.log(`  plexor system calls per round trip: ${per('all')} (` +
          SYSCALLS.filter((k) => rl.sys[k]).map((k) => `${k} ${per(k)}`).join(', ') + ')');
      }
    }
    console.log(`load average (1 min) ${spread(load, 1)} over the run, ${os.cpus().length} cores`);
    direct.ws.close();
    for (const rl of relays) rl.client.ws.close();
    solo.client.ws.close();
    solo.wss.close();
  } finally {
    await stopAll();
    await removeTree(tmp);
  }
}

await main();
process.exit(0);
