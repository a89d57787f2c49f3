// A stand-in for the browser extension: connects to the relay's /extension
// route and carries the extension's side of the protocol to a Chromium
// DevTools browser endpoint. Tabs are numbered here the way a browser numbers
// its tabs; each relay connection id has one attached tab plus the tabs it
// opened, each driven through its own flattened DevTools session.
//
//   node test_extension.mjs --relay ws://127.0.0.1:PORT/extension \
//                           --chrome ws://127.0.0.1:CPORT/devtools/browser/ID
import WebSocket from 'ws';

function arg(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}
const relayURL = arg('--relay');
const chromeURL = arg('--chrome');
if (!relayURL || !chromeURL) {
  console.error('usage: test_extension.mjs --relay URL --chrome URL');
  process.exit(2);
}

// Frames sent in one turn of the event loop leave in one socket write: under
// load, replies and forwarded commands then share system calls.
function corkedSend(ws, text) {
  const sock = ws._socket;
  if (sock && !sock.corked_this_turn) {
    sock.corked_this_turn = true;
    sock.cork();
    process.nextTick(() => {
      sock.corked_this_turn = false;
      sock.uncork();
    });
  }
  ws.send(text);
}

// ---- Chromium ---------------------------------------------------------------
const chrome = new WebSocket(chromeURL, { perMessageDeflate: false, maxPayload: 256 << 20 });
let chromeNextId = 1;
const chromePending = new Map();

// `onReply`, when given, runs on the reply's own message, before any later
// event is handled: a reply must not be overtaken by events that followed it.
function cdpSend(method, params, sessionId, onReply) {
  const id = chromeNextId++;
  const msg = { id, method, params };
  if (sessionId) msg.sessionId = sessionId;
  chromePending.set(id, onReply);
  corkedSend(chrome, JSON.stringify(msg));
}

function cdp(method, params = {}, sessionId) {
  return new Promise((resolve, reject) => cdpSend(method, params, sessionId, (msg) => {
    if (msg.error) reject(new Error(msg.error.message));
    else resolve(msg.result);
  }));
}

// chromeTabId -> targetId
const tabs = new Map();
let nextTabId = 1;
// connId -> { tabId, targetId, session }
const mainTabs = new Map();
// relay session id of an extra tab -> { connId, targetId, session }
const extraTabs = new Map();
// DevTools session -> { connId, relaySessionId (undefined for the main tab) }
const routes = new Map();

function tabIdOf(targetId) {
  for (const [id, t] of tabs) if (t === targetId) return id;
  const id = nextTabId++;
  tabs.set(id, targetId);
  return id;
}

async function attach(targetId) {
  const { sessionId } = await cdp('Target.attachToTarget', { targetId, flatten: true });
  return sessionId;
}

async function detach(session) {
  routes.delete(session);
  try { await cdp('Target.detachFromTarget', { sessionId: session }); } catch { /* gone */ }
}

async function detachConn(connId) {
  const main = mainTabs.get(connId);
  if (main) {
    mainTabs.delete(connId);
    await detach(main.session);
  }
  for (const [sid, extra] of extraTabs) {
    if (extra.connId !== connId) continue;
    extraTabs.delete(sid);
    await detach(await extra.ready);
  }
}

async function pageTargets() {
  const { targetInfos } = await cdp('Target.getTargets');
  return targetInfos.filter((t) => t.type === 'page');
}

const handlers = {
  async attachToTab({ connId, newTab, chromeTabId }) {
    let targetId;
    if (chromeTabId) {
      targetId = tabs.get(chromeTabId);
      const alive = (await pageTargets()).some((t) => t.targetId === targetId);
      if (!targetId || !alive) throw new Error(`no tab with id ${chromeTabId}`);
    } else if (!newTab) {
      const claimed = new Set([...mainTabs.values()].map((m) => m.targetId));
      const free = (await pageTargets()).find((t) => !claimed.has(t.targetId));
      targetId = free ? free.targetId : undefined;
    }
    if (!targetId) ({ targetId } = await cdp('Target.createTarget', { url: 'about:blank' }));
    await detachConn(connId);
    const session = await attach(targetId);
    const tabId = tabIdOf(targetId);
    mainTabs.set(connId, { tabId, targetId, session });
    routes.set(session, { connId });
    const { targetInfo } = await cdp('Target.getTargetInfo', { targetId });
    return { targetInfo: { targetId, title: targetInfo.title, url: targetInfo.url }, chromeTabId: tabId };
  },

  // The DevTools session of a command whose tab is already attached, without
  // waiting a turn; undefined when sessionFor has work to do.
  knownSession({ connId, sessionId }) {
    if (sessionId === '') return '';
    if (sessionId === undefined) return mainTabs.get(connId)?.session;
    return extraTabs.get(sessionId)?.session ?? undefined;
  },

  // Resolves to the DevTools session a forwarded command goes to ('' for the
  // browser itself).
  async sessionFor({ connId, sessionId, targetId }) {
    let session;
    if (sessionId === undefined) {
      const main = mainTabs.get(connId);
      if (!main) throw new Error(`no tab attached for ${connId}`);
      session = main.session;
    } else if (sessionId !== '') {
      let extra = extraTabs.get(sessionId);
      if (!extra) {
        if (!targetId) throw new Error(`unknown session ${sessionId}`);
        // Commands to a new tab arrive together: attach once, let the rest wait.
        extra = { connId, targetId, session: null };
        extra.ready = attach(targetId).then((s) => {
          extra.session = s;
          routes.set(s, { connId, relaySessionId: sessionId });
          return s;
        });
        extraTabs.set(sessionId, extra);
        tabIdOf(targetId);
      }
      session = await extra.ready;
    }
    return session ?? '';
  },

  async detachTab({ connId }) {
    await detachConn(connId);
    return {};
  },

  async closeTab({ connId, chromeTabId }) {
    const targetId = tabs.get(chromeTabId);
    await detachConn(connId);
    if (targetId) {
      tabs.delete(chromeTabId);
      await cdp('Target.closeTarget', { targetId });
    }
    return {};
  },
};

chrome.on('message', (data) => {
  const msg = JSON.parse(data.toString());
  if (msg.id !== undefined) {
    const onReply = chromePending.get(msg.id);
    if (!onReply) return;
    chromePending.delete(msg.id);
    onReply(msg);
    return;
  }
  if (msg.sessionId) {
    const route = routes.get(msg.sessionId);
    if (!route) return;
    const params = { connId: route.connId, method: msg.method, params: msg.params };
    if (route.relaySessionId) params.sessionId = route.relaySessionId;
    relaySend({ method: 'forwardCDPEvent', params });
    return;
  }
  if (msg.method === 'Target.targetDestroyed') {
    const targetId = msg.params.targetId;
    for (const [sid, extra] of extraTabs) {
      if (extra.targetId !== targetId) continue;
      extraTabs.delete(sid);
      if (extra.session) routes.delete(extra.session);
      relaySend({
        method: 'forwardCDPEvent',
        params: { connId: extra.connId, method: 'Target.targetDestroyed', params: { targetId }, sessionId: sid },
      });
    }
    for (const [connId, main] of mainTabs) {
      if (main.targetId !== targetId) continue;
      mainTabs.delete(connId);
      routes.delete(main.session);
      relaySend({ method: 'tabClosed', params: { connId, tabId: main.tabId, reason: 'closed' } });
    }
  }
});

// ---- Relay ------------------------------------------------------------------
let relay = null;
let tabQueue = Promise.resolve();

function relaySend(obj) {
  if (relay && relay.readyState === WebSocket.OPEN) corkedSend(relay, JSON.stringify(obj));
}

function connectRelay() {
  const ws = new WebSocket(relayURL, { perMessageDeflate: false, maxPayload: 256 << 20 });
  ws.on('open', () => {
    relay = ws;
    console.log('extension connected');
  });
  ws.on('message', async (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString();
    if (text === 'pong') return;
    const req = JSON.parse(text);
    const reply = (obj) => ws.readyState === WebSocket.OPEN && corkedSend(ws, JSON.stringify({ id: req.id, ...obj }));
    if (req.method === 'forwardCDPCommand') {
      const p = req.params ?? {};
      let session = handlers.knownSession(p);
      if (session === undefined) {
        try {
          session = await handlers.sessionFor(p);
        } catch (e) {
          reply({ error: String(e.message || e) });
          return;
        }
      }
      cdpSend(p.method, p.params ?? {}, session, (msg) => {
        if (msg.error) reply({ error: msg.error.message });
        else reply({ result: msg.result });
      });
      return;
    }
    const handler = handlers[req.method];
    try {
      if (!handler) throw new Error(`unknown method ${req.method}`);
      // Tab changes run one at a time, in the order they came.
      const turn = tabQueue.then(() => handler(req.params ?? {}));
      tabQueue = turn.catch(() => {});
      const result = await turn;
      if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ id: req.id, result }));
    } catch (e) {
      if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ id: req.id, error: String(e.message || e) }));
    }
  });
  const retry = () => {
    if (relay === ws) relay = null;
    setTimeout(connectRelay, 200);
  };
  ws.on('close', retry);
  ws.on('error', () => {});
}

chrome.on('open', async () => {
  await cdp('Target.setDiscoverTargets', { discover: true });
  connectRelay();
});
chrome.on('close', () => process.exit(0));
chrome.on('error', (e) => {
  console.error(`chromium connection failed: ${e.message}`);
  process.exit(1);
});
process.on('SIGTERM', () => process.exit(0));
