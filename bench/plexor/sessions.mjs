// What the session state file costs the relay: it starts with N sessions
// kept in its state file, the paced test extension (reading fast, answering
// every attach with a tab) connects, and clients come and go one after
// another, each attaching a tab under a connection id of its own and then
// leaving (two changes of the file a cycle; the kept sessions grow by one a
// cycle). Meanwhile a bystander client asks Browser.getVersion, which the
// relay answers itself, one request after another. Prints per relay binary
// and round: the relay's CPU per cycle (the whole process and its event-loop
// thread alone, from /proc/<pid>/task/*/schedstat), the bystander's
// min/median/p99/max round trip while nothing else happens and during the
// cycles.
//
//   node sessions.mjs <plexor binary>[,<another>...] <paced_extension> [sessions,...] [cycles] [rounds]
//
// PLEXOR_BENCH_CPUS="client,plexor,extension" pins the processes (taskset
// lists; `sessions` pins the client).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from '../../testing/node/node_modules/ws/wrapper.mjs';
import { freePort, removeTree, sleep, startPlexor, stopAll, waitFor } from '../../testing/node/harness.mjs';

const bins = process.argv[2].split(',');
const pacedBin = process.argv[3];
const counts = (process.argv[4] || '1000,2000,3000').split(',').map(Number);
const cycles = Number(process.argv[5] || 200);
const rounds = Number(process.argv[6] || 3);
const [, plexorCpus, extensionCpus] = (process.env.PLEXOR_BENCH_CPUS || '').split(',');

async function connect(url) {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
  return ws;
}

// One request on `ws` and its reply (the only one outstanding).
function ask(ws, msg) {
  return new Promise((resolve) => {
    ws.once('message', (d) => resolve(JSON.parse(d.toString())));
    ws.send(JSON.stringify(msg));
  });
}

// Nanoseconds on a CPU: the process's threads, and its main thread (the
// event loop) alone.
function cpu(pid) {
  const ns = (file) => Number(fs.readFileSync(file, 'utf8').split(' ')[0]);
  let all = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try { all += ns(`/proc/${pid}/task/${tid}/schedstat`); } catch { /* ended */ }
  }
  return { all, loop: ns(`/proc/${pid}/task/${pid}/schedstat`) };
}

function stateFile(dir, port, n) {
  const created = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
  const st = {};
  for (let i = 0; i < n; i++) {
    const id = `kept-${String(i).padStart(5, '0')}`;
    st[id] = {
      connId: id, sessionId: `pw-tab-${i + 1}`, targetId: `T${i}`.padEnd(32, '0'),
      tabUrl: `http://127.0.0.1:8080/page/${i}`, chromeTabId: i + 1, createdAt: created,
    };
  }
  fs.writeFileSync(path.join(dir, `kestov-plexor-${port}-sessions.json`), JSON.stringify(st, null, 2));
}

// The bystander's round trips until `until()` turns true, one after another.
async function bystander(ws, until) {
  const took = [];
  for (let id = 1; !until(); id++) {
    const t0 = performance.now();
    await ask(ws, { id, method: 'Browser.getVersion' });
    took.push(performance.now() - t0);
    await sleep(1);
  }
  return took.sort((x, y) => x - y);
}

async function measure(bin, n) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'plexor-sessions-'));
  const port = await freePort();
  stateFile(tmp, port, n);
  const relay = startPlexor(bin, port, tmp, [], { cpus: plexorCpus });
  await waitFor('the relay', async () => (await fetch(`http://127.0.0.1:${port}/extension/status`)).ok);
  const args = ['-port', String(port), '-rate', String(256 << 20)];
  const ext = extensionCpus
    ? spawn('taskset', ['-c', extensionCpus, pacedBin, ...args], { stdio: 'ignore' })
    : spawn(pacedBin, args, { stdio: 'ignore' });
  await waitFor('the extension', async () =>
    (await (await fetch(`http://127.0.0.1:${port}/extension/status`)).json()).connected);

  const by = await connect(`ws://127.0.0.1:${port}/cdp?connId=bystander`);
  const cycle = async (i) => {
    const c = await connect(`ws://127.0.0.1:${port}/cdp?connId=cycle-${i}`);
    const reply = await ask(c, { id: 1, method: 'Target.setAutoAttach', params: { autoAttach: true } });
    if (reply.method !== 'Target.attachedToTarget') throw new Error(`attach failed: ${JSON.stringify(reply)}`);
    const closed = new Promise((r) => c.once('close', r));
    c.close();
    await closed;
  };
  for (let i = 0; i < 10; i++) await cycle(`warm-${i}`);
  let idleRuns = 0;
  const idle = await bystander(by, () => ++idleRuns > 300);

  let done = false;
  const during = bystander(by, () => done);
  const before = cpu(relay.pid);
  for (let i = 0; i < cycles; i++) await cycle(i);
  // The last departure's work (its detachTab, the file) settles.
  await sleep(300);
  const after = cpu(relay.pid);
  done = true;
  const busy = await during;
  by.terminate();
  ext.kill('SIGKILL');
  await stopAll();
  await removeTree(tmp);
  return {
    all: (after.all - before.all) / cycles / 1e6,
    loop: (after.loop - before.loop) / cycles / 1e6,
    idle, busy,
  };
}

const pick = (v) => {
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return [v[0], at(0.5), at(0.99), v[v.length - 1]].map((x) => x.toFixed(2)).join('/');
};
const load = () => os.loadavg().map((l) => l.toFixed(1)).join(' ');
console.log(`${cycles} cycles a measurement; relay CPU per cycle in ms (process, event loop); ` +
  `bystander's Browser.getVersion min/median/p99/max in ms; load ${load()}`);
for (let round = 1; round <= rounds; round++) {
  for (const n of counts) {
    for (const bin of bins) {
      const r = await measure(bin, n);
      console.log(`round ${round} ${n} sessions ${bin}: CPU ${r.all.toFixed(2)} (loop ${r.loop.toFixed(2)}), ` +
        `bystander idle ${pick(r.idle)}, during cycles ${pick(r.busy)} (${r.busy.length} asks)`);
    }
  }
}
console.log(`load ${load()}`);
process.exit(0);
