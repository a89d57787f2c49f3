// How long one client's small commands take at an extension that reads
// slowly while other clients flood it with large ones: the paced test
// extension (testing/extension/paced_extension, a process of its own) reads
// at RATE bytes a second, READ bytes at a time; FLOODERS clients (A, 1 by
// default) keep Runtime.evaluate commands of FLOOD bytes (2 MiB) coming; client B sends small commands one after
// another, or, with INTERVAL (ms), one every INTERVAL without waiting for
// the replies, as a client driving several pages does (open loop). Prints B's
// min/median/max per relay binary and round (rounds alternate the binaries),
// the medians of the first and last thirds of B's commands (a queue that
// grows shows there), and A's and B's commands that failed.
//
//   node fairness.mjs <plexor binary>[,<another>...] <paced_extension> [rate] [read] [rounds] [commands] [interval] [flood] [flooders]
//
// PLEXOR_BENCH_CPUS="client,plexor,extension" pins the processes (taskset
// lists; `fairness` pins the client).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from '../../testing/node/node_modules/ws/wrapper.mjs';
import { freePort, removeTree, sleep, startPlexor, stopAll, waitFor } from '../../testing/node/harness.mjs';

const bins = process.argv[2].split(',');
const pacedBin = process.argv[3];
const rate = Number(process.argv[4] || 3_000_000);
const readSize = Number(process.argv[5] || 256 * 1024);
const rounds = Number(process.argv[6] || 3);
const commands = Number(process.argv[7] || 10);
const interval = Number(process.argv[8] || 0);
const floodSize = Number(process.argv[9] || 2 << 20);
const flooders = Number(process.argv[10] || 1);
const [, plexorCpus, extensionCpus] = (process.env.PLEXOR_BENCH_CPUS || '').split(',');

async function connect(url) {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
  return ws;
}

async function measure(bin) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'plexor-fairness-'));
  const port = await freePort();
  startPlexor(bin, port, tmp, [], { cpus: plexorCpus });
  await waitFor('the relay', async () => (await fetch(`http://127.0.0.1:${port}/extension/status`)).ok);
  const args = ['-port', String(port), '-rate', String(rate), '-read', String(readSize)];
  const ext = extensionCpus
    ? spawn('taskset', ['-c', extensionCpus, pacedBin, ...args], { stdio: ['ignore', 'ignore', 'inherit'] })
    : spawn(pacedBin, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  await waitFor('the extension', async () =>
    (await (await fetch(`http://127.0.0.1:${port}/extension/status`)).json()).connected);

  const as = [];
  for (let i = 0; i < flooders; i++) as.push(await connect(`ws://127.0.0.1:${port}/cdp?connId=flood-${i}`));
  const b = await connect(`ws://127.0.0.1:${port}/cdp?connId=other`);
  let floodFailed = 0;
  const big = JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression: 'x'.repeat(floodSize) } });
  let flooding = true;
  for (const a of as) {
    a.on('message', (d) => { if (JSON.parse(d.toString()).error) floodFailed++; });
    (async () => {
      while (flooding) {
        if (a.bufferedAmount < (4 << 20)) a.send(big);
        await sleep(5);
      }
    })();
  }
  await sleep(2000);  // the flood fills what it may

  const pending = new Map();
  b.on('message', (d) => {
    const m = JSON.parse(d.toString());
    pending.get(m.id)?.(m);
  });
  // Each command's time from its send to its reply, in the order sent.
  const took = [];
  let failed = 0;
  const one = (id) => new Promise((r) => {
    const t0 = performance.now();
    pending.set(id, (reply) => {
      took[id - 1] = performance.now() - t0;
      if (reply.error) failed++;
      r();
    });
    b.send(JSON.stringify({ id, method: 'Runtime.evaluate', params: { tag: 'b' } }));
  });
  if (interval > 0) {
    const replies = [];
    for (let id = 1; id <= commands; id++) {
      replies.push(one(id));
      await sleep(interval);
    }
    await Promise.all(replies);
  } else {
    for (let id = 1; id <= commands; id++) await one(id);
  }
  flooding = false;
  for (const a of as) a.terminate();
  b.terminate();
  ext.kill('SIGKILL');
  await stopAll();
  await removeTree(tmp);
  return { took, failed, floodFailed };
}

const ms = (v) => `${Math.round(v)}`;
const median = (v) => [...v].sort((x, y) => x - y)[v.length >> 1];
const pace = interval > 0 ? `one every ${interval} ms without waiting` : 'one after another';
console.log(`rate ${rate} B/s, reads of ${readSize} B, ${flooders} flooding with commands of ${floodSize} B, ${commands} commands of B a round, ${pace}; load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
for (let round = 1; round <= rounds; round++) {
  for (const bin of bins) {
    const { took, failed, floodFailed } = await measure(bin);
    const sorted = [...took].sort((x, y) => x - y);
    const third = Math.max(1, Math.floor(took.length / 3));
    console.log(`round ${round} ${bin}: B min/median/max ${ms(sorted[0])}/${ms(median(took))}/${ms(sorted[sorted.length - 1])} ms, ` +
      `first/last third median ${ms(median(took.slice(0, third)))}/${ms(median(took.slice(-third)))} ms, B failed ${failed}, A failed ${floodFailed}`);
  }
}
console.log(`load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
process.exit(0);
