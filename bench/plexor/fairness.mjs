// How long one client's small commands take at an extension that reads
// slowly while another client floods it with large ones: the paced test
// extension (testing/extension/paced_extension, a process of its own) reads
// at RATE bytes a second, READ bytes at a time; client A keeps 2 MiB
// Runtime.evaluate commands coming; client B sends small commands one after
// another. Prints B's min/median/max per relay binary and round (rounds
// alternate the binaries), and A's and B's commands that failed.
//
//   node fairness.mjs <plexor binary>[,<another>...] <paced_extension> [rate] [read] [rounds] [commands]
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

  const a = await connect(`ws://127.0.0.1:${port}/cdp?connId=flood`);
  const b = await connect(`ws://127.0.0.1:${port}/cdp?connId=other`);
  let floodFailed = 0;
  a.on('message', (d) => { if (JSON.parse(d.toString()).error) floodFailed++; });
  const big = JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression: 'x'.repeat(2 << 20) } });
  let flooding = true;
  (async () => {
    while (flooding) {
      if (a.bufferedAmount < (4 << 20)) a.send(big);
      await sleep(5);
    }
  })();
  await sleep(2000);  // the flood fills what it may

  const pending = new Map();
  b.on('message', (d) => {
    const m = JSON.parse(d.toString());
    pending.get(m.id)?.(m);
  });
  const took = [];
  let failed = 0;
  for (let id = 1; id <= commands; id++) {
    const t0 = performance.now();
    const reply = await new Promise((r) => {
      pending.set(id, r);
      b.send(JSON.stringify({ id, method: 'Runtime.evaluate', params: { tag: 'b' } }));
    });
    took.push(performance.now() - t0);
    if (reply.error) failed++;
  }
  flooding = false;
  a.terminate();
  b.terminate();
  ext.kill('SIGKILL');
  await stopAll();
  await removeTree(tmp);
  took.sort((x, y) => x - y);
  return { took, failed, floodFailed };
}

const ms = (v) => `${Math.round(v)}`;
console.log(`rate ${rate} B/s, reads of ${readSize} B, ${commands} commands of B a round; load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
for (let round = 1; round <= rounds; round++) {
  for (const bin of bins) {
    const { took, failed, floodFailed } = await measure(bin);
    console.log(`round ${round} ${bin}: B min/median/max ${ms(took[0])}/${ms(took[took.length >> 1])}/${ms(took[took.length - 1])} ms, B failed ${failed}, A failed ${floodFailed}`);
  }
}
console.log(`load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
process.exit(0);
