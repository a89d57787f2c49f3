// End to end through the relay: Playwright drives a Chromium page through
// Plexor's /cdp and the test extension, across a client reconnect with the
// same connId, a relay restart through its state file and a browser restart
// that leaves the stored tab gone, and closes the session through the
// control route.
//
//   node plexor_e2e.mjs <path to plexor binary>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  freePort, httpJSON, removeTree, stopAll, launchChromium, startExtension, startPageServer,
  startPlexor, stopProcess, waitFor,
} from './harness.mjs';

const bin = process.argv[2];
if (!bin) {
  console.error('usage: plexor_e2e.mjs <plexor binary>');
  process.exit(2);
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'plexor-e2e-'));
const step = (s) => console.log(`-- ${s}`);

// The state file's entry for `connId` once `ok` holds for it (the relay
// writes the file soon after a change).
async function stored(stateFile, connId, ok) {
  return waitFor(`the state file's ${connId}`, () => {
    const entry = fs.existsSync(stateFile) && JSON.parse(fs.readFileSync(stateFile, 'utf8'))[connId];
    return entry && ok(entry) && entry;
  });
}

async function main() {
  const pages = await startPageServer();
  let chrome = await launchChromium(tmp);
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const stateFile = path.join(tmp, `kestov-plexor-${port}-sessions.json`);
  const connId = 'e2e-client_1';
  const cdpURL = `ws://127.0.0.1:${port}/cdp?connId=${connId}`;

  let plexor = startPlexor(bin, port, tmp);
  await waitFor('relay', async () => (await httpJSON('GET', `${base}/extension/status`)).status === 200);
  let extension = startExtension(port, chrome.browserURL);
  await waitFor('extension', async () => (await httpJSON('GET', `${base}/extension/status`)).body.connected);

  step('connect, navigate, title, evaluate');
  let browser = await chromium.connectOverCDP(cdpURL);
  let context = browser.contexts()[0];
  let page = context.pages()[0];
  assert.ok(page, 'an attached page');
  await page.goto(`${pages.base}/`);
  assert.equal(await page.title(), 'Plexor E2E');
  assert.equal(await page.evaluate(() => 6 * 7), 42);
  assert.equal(await page.evaluate(() => document.getElementById('h').textContent), 'hello from loopback');
  const firstTarget = (await stored(stateFile, connId, (e) => e.targetId)).targetId;

  step('a second tab opened by the client');
  const second = await context.newPage();
  await second.goto(`${pages.base}/two`);
  assert.equal(await second.title(), 'Second Tab');
  assert.equal(await second.evaluate(() => document.getElementById('p').textContent), 'second');
  await second.close();

  step('client reconnects with the same connId');
  await browser.close();
  browser = await chromium.connectOverCDP(cdpURL);
  page = browser.contexts()[0].pages()[0];
  assert.equal(page.url(), `${pages.base}/`);
  assert.equal(await page.title(), 'Plexor E2E');
  assert.equal(await page.evaluate(() => 1 + 1), 2);

  step('relay restarts and restores the session from its state file');
  const saved = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
  assert.equal(saved[connId].targetId, firstTarget);
  const disconnected = new Promise((r) => browser.once('disconnected', r));
  assert.equal(await stopProcess(plexor), 0);
  await disconnected;
  assert.ok(fs.existsSync(stateFile), 'state file kept across the restart');
  plexor = startPlexor(bin, port, tmp);
  await waitFor('extension after restart',
    async () => (await httpJSON('GET', `${base}/extension/status`)).body.connected);
  browser = await chromium.connectOverCDP(cdpURL);
  page = browser.contexts()[0].pages()[0];
  assert.equal(page.url(), `${pages.base}/`);
  assert.equal(await page.title(), 'Plexor E2E');
  assert.equal(await page.evaluate(() => document.title.length), 'Plexor E2E'.length);
  await page.goto(`${pages.base}/two`);
  assert.equal(await page.title(), 'Second Tab');

  step('the browser restarts: the stored tab is gone, and the client gets a new one');
  const gone = new Promise((r) => browser.once('disconnected', r));
  assert.equal(await stopProcess(plexor), 0);
  await gone;
  await stopProcess(extension);
  await new Promise((r) => {
    chrome.proc.once('exit', r);
    process.kill(-chrome.proc.pid, 'SIGKILL');
  });
  chrome = await launchChromium(tmp);
  extension = startExtension(port, chrome.browserURL);
  plexor = startPlexor(bin, port, tmp);
  await waitFor('extension after the browser restart',
    async () => (await httpJSON('GET', `${base}/extension/status`)).body.connected);
  browser = await chromium.connectOverCDP(cdpURL);
  page = browser.contexts()[0].pages()[0];
  await page.goto(`${pages.base}/`);
  assert.equal(await page.title(), 'Plexor E2E');
  const newTarget = (await stored(stateFile, connId, (e) => e.targetId !== firstTarget)).targetId;

  step('close the session through the control route');
  const closed = new Promise((r) => browser.once('disconnected', r));
  const res = await httpJSON('POST', `${base}/session/close?connId=${connId}`);
  assert.deepEqual(res, { status: 200, body: { ok: true } });
  await closed;
  await waitFor('tab closed in Chromium', async () => {
    const list = await (await fetch(`http://127.0.0.1:${chrome.port}/json/list`)).json();
    return !list.some((t) => t.id === newTarget);
  });
  await waitFor('state file removed with the last tab', () => !fs.existsSync(stateFile));
  const again = await httpJSON('POST', `${base}/session/close?connId=nobody`);
  assert.deepEqual(again.body, { message: 'session not found', ok: true });

  assert.equal(await stopProcess(plexor), 0);
  pages.srv.close();
}

try {
  await main();
  console.log('PASS');
  await stopAll();
  await removeTree(tmp);
  process.exit(0);
} catch (e) {
  console.error('FAIL:', e);
  await stopAll();
  const logs = path.join(tmp, 'logs');
  if (fs.existsSync(logs)) console.error(`relay logs kept in ${logs}`);
  process.exit(1);
}
