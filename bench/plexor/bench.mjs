// Round trips of a small CDP command (Runtime.evaluate of "1") from a client
// through Plexor and the test extension to Chromium, against the same client
// talking to Chromium directly, in one run.
//
//   node bench.mjs <plexor binary> [seconds per measurement]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from '../../testing/node/node_modules/ws/wrapper.mjs';
import {
  freePort, httpJSON, launchChromium, removeTree, startExtension, startPlexor, stopAll, waitFor,
} from '../../testing/node/harness.mjs';

const bin = process.argv[2];
const seconds = Number(process.argv[3] || 3);
const CONCURRENCY = 32;
const ROUNDS = 5;

class Client {
  constructor(url) {
    this.ws = new WebSocket(url, { perMessageDeflate: false });
    this.nextId = 1;
    this.pending = new Map();
    this.events = [];
    this.ws.on('message', (d) => {
      const m = JSON.parse(d.toString());
      if (m.id !== undefined && this.pending.has(m.id)) {
        const p = this.pending.get(m.id);
        this.pending.delete(m.id);
        m.error ? p.reject(new Error(m.error.message)) : p.resolve(m.result);
      } else if (m.method) {
        this.events.push(m);
      }
    });
  }
  open() { return new Promise((r, j) => { this.ws.once('open', r); this.ws.once('error', j); }); }
  send(method, params = {}, sessionId) {
    const id = this.nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    this.ws.send(JSON.stringify(msg));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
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

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'plexor-bench-'));
  try {
    const chrome = await launchChromium(tmp);
    const port = await freePort();
    const plexor = startPlexor(bin, port, tmp);
    await waitFor('relay', async () => (await httpJSON('GET', `http://127.0.0.1:${port}/extension/status`)).status === 200);
    const extension = startExtension(port, chrome.browserURL);
    await waitFor('extension', async () => (await httpJSON('GET', `http://127.0.0.1:${port}/extension/status`)).body.connected);

    // Direct: our own page, our own flattened session.
    const direct = new Client(chrome.browserURL);
    await direct.open();
    const { targetId } = await direct.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId: directSession } = await direct.send('Target.attachToTarget', { targetId, flatten: true });

    // Through the relay: auto-attach gives the page's CDP session id.
    const relayed = new Client(`ws://127.0.0.1:${port}/cdp?connId=bench`);
    await relayed.open();
    await relayed.send('Target.setAutoAttach', { autoAttach: true, flatten: true, newTab: true });
    const attached = relayed.events.find((e) => e.method === 'Target.attachedToTarget');
    const relaySession = attached.params.sessionId;

    const runs = { direct: [], relay: [] };
    let relayCpu = 0;
    let extensionCpu = 0;
    let relayTrips = 0;
    let clientCpu = 0;
    let directTrips = 0;
    for (let r = 0; r < ROUNDS; r++) {
      const c0 = process.cpuUsage();
      const n0 = direct.nextId;
      runs.direct.push(await measure(direct, directSession));
      const c1 = process.cpuUsage(c0);
      clientCpu += (c1.user + c1.system) / 1e6;
      directTrips += direct.nextId - n0;
      const before = [cpuSeconds(plexor.pid), cpuSeconds(extension.pid), relayed.nextId];
      runs.relay.push(await measure(relayed, relaySession));
      relayCpu += cpuSeconds(plexor.pid) - before[0];
      extensionCpu += cpuSeconds(extension.pid) - before[1];
      relayTrips += relayed.nextId - before[2];
    }
    const summary = (xs) => ({
      rate: median(xs.map((x) => x.rate)), p50: median(xs.map((x) => x.p50)), p99: median(xs.map((x) => x.p99)),
    });
    const d = summary(runs.direct);
    const p = summary(runs.relay);
    const fmt = (x) => x.toFixed(3);
    console.log(`Runtime.evaluate("1"), ${ROUNDS} rounds of ${seconds}s, rate with ${CONCURRENCY} in flight (medians)`);
    console.log(`direct : ${d.rate.toFixed(0)} round trips/s, p50 ${fmt(d.p50)} ms, p99 ${fmt(d.p99)} ms`);
    console.log(`plexor : ${p.rate.toFixed(0)} round trips/s, p50 ${fmt(p.p50)} ms, p99 ${fmt(p.p99)} ms`);
    console.log(`rate ratio ${(p.rate / d.rate).toFixed(2)} (target >= 0.80), added p50 ${fmt(p.p50 - d.p50)} ms (target < 0.5 ms)`);
    console.log(`CPU per relayed round trip: plexor ${(relayCpu / relayTrips * 1e6).toFixed(1)} µs, ` +
      `test extension ${(extensionCpu / relayTrips * 1e6).toFixed(1)} µs; client per direct round trip ${(clientCpu / directTrips * 1e6).toFixed(1)} µs ` +
      `(${os.loadavg()[0].toFixed(1)} load, ${os.cpus().length} cores)`);
    direct.ws.close();
    relayed.ws.close();
  } finally {
    await stopAll();
    await removeTree(tmp);
  }
}

await main();
process.exit(0);
