#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/escape.h"
#include "base/fd.h"
#include "base/json/json.h"
#include "base/net/own_socket.h"
#include "base/strings.h"
#include "plexor/pkg/extension/cdp_message.h"
#include "plexor/pkg/extension/cdp_relay_server.h"
#include "plexor/pkg/extension/log.h"
#include "plexor/pkg/extension/process.h"

namespace plexor::extension {

// ---------------------------------------------------------------------------

CDPRelayServer::CDPRelayServer(net::io_context& ioc, RelayOptions options)
    : ioc_(ioc),
      opts_(std::move(options)),
      acceptor_(ioc),
      extension_promise_(std::make_shared<Promise>(ioc.get_executor())),
      cleanup_timer_(ioc),
      pace_timer_(ioc) {
  outgoing_ = std::make_shared<OutgoingBudget>(opts_.max_queued_total_bytes);
  // One netlink socket for every look at the extension's queue, made before
  // clients can take the descriptors.
  if (opts_.look_at_extension_queue) {
    peer_queue_ = std::make_shared<PeerQueue>();
  }
  max_connections_ = opts_.max_connections;
  if (max_connections_ == 0) {
    // A connection holds one descriptor; a quarter of the limit, and at
    // least kReserve, stays for the rest of the relay.
    constexpr size_t kReserve = 32;
    constexpr base::DescriptorShare kShares[] = {{.weight = 1, .cost = 1}};
    max_connections_ = std::max<size_t>(
        1,
        base::ShareDescriptors(base::DescriptorLimit(), kReserve, kShares)[0]);
  }
  room_ = std::make_shared<ClientRoom>(ClientRoom::Options{
      .capacity = opts_.max_waiting_bytes,
      .largest = clientMessageLimit(),
      .pace_window = opts_.message_stall_limit,
  });
}

std::filesystem::path CDPRelayServer::baseDir() const {
  return opts_.base_dir.empty() ? getBaseDir() : opts_.base_dir;
}

std::string CDPRelayServer::CDPEndpoint() const {
  return fmt::format("ws://{}:{}{}", opts_.host, bound_port_, cdp_path_);
}
std::string CDPRelayServer::ExtensionEndpoint() const {
  return fmt::format("ws://{}:{}{}", opts_.host, bound_port_, extension_path_);
}

WsConnection::Limits CDPRelayServer::wsLimits(bool shared) const {
  // A client's read loop bounds its messages itself, refusing one past the
  // limit without cutting the client off (0: none for the stream).
  return {opts_.max_queued_bytes,
          opts_.max_queued_frames,
          opts_.write_timeout,
          shared ? opts_.max_message_bytes : 0,
          shared,
          peer_queue_,
          queue_fallback_logged_,
          shared ? nullptr : outgoing_};
}

// A client's message larger than the room all clients share could never be
// held.
size_t CDPRelayServer::clientMessageLimit() const {
  return std::min(opts_.max_message_bytes, opts_.max_waiting_bytes);
}

base::Status CDPRelayServer::Listen() {
  if (opts_.port < 0 || opts_.port > 65535) {
    return base::Failf("listen tcp {}:{}: invalid port", opts_.host,
                       opts_.port);
  }
  std::string where = fmt::format("{}:{}", opts_.host, opts_.port);
  beast::error_code ec;
  tcp::resolver resolver(ioc_);
  auto results = resolver.resolve(opts_.host, std::to_string(opts_.port),
                                  tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return base::Failf("listen tcp {}: lookup {}: {}", where, opts_.host,
                       ec ? ec.message() : "no such host");
  }
  tcp::endpoint ep = results.begin()->endpoint();
  ec = base::net::OpenOwned(acceptor_, ep.protocol());
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (ec) return base::Failf("listen tcp {}: bind: {}", where, ec.message());
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Failf("listen tcp {}: listen: {}", where, ec.message());
  bound_port_ = acceptor_.local_endpoint().port();
  return {};
}

void CDPRelayServer::Start() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  Log("CDP Relay listening on {}:{}", opts_.host, bound_port_);
  Log("  CDP endpoint:       {}", CDPEndpoint());
  Log("  Extension endpoint: {}", ExtensionEndpoint());
  Log("  Default newTab:     {}", opts_.new_tab);
  Log("  Multi-connection:   enabled");
  loadState();
  Log("  Sessions file:      {}", getStateFile().string());
  startSessionCleanup();
  Log("READY");
  room_->SetOnCheckDue([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->schedulePaceCheck();
  });
  // Past what all clients may have waiting, the one furthest behind goes,
  // once the work at hand is done.
  outgoing_->SetOver([weak = weak_from_this(), ex = ioc_.get_executor()] {
    auto self = weak.lock();
    if (!self || std::exchange(self->drop_posted_, true)) return;
    net::post(ex, [weak] {
      if (auto s = weak.lock()) s->dropSlowest();
    });
  });
  net::co_spawn(
      ioc_, [self = shared_from_this()]() { return self->acceptLoop(); },
      net::detached);
  if (opts_.on_ready) opts_.on_ready();
}

void CDPRelayServer::Shutdown() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (stopping_) return;
  stopping_ = true;
  beast::error_code ec;
  acceptor_.close(ec);
  cleanup_timer_.cancel();
  pace_timer_.cancel();
  // Clients leave as their connections end: none is served or cut on the way
  // out.
  room_->Close();
  auto idle = std::move(idle_http_);
  idle_http_.clear();
  for (auto [sock, taken] : idle) {
    *taken = true;
    sock->shutdown(tcp::socket::shutdown_both, ec);
    sock->close(ec);
  }
  // Requests waiting for the extension fail, and attaches waiting for one go
  // on and find none.
  if (extension_conn_) extension_conn_->Close(1001, "Server shutting down");
  extension_promise_->Resolve();
  // Clients get their close frame after the replies that those failures
  // produce, which are queued ahead of this.
  net::post(ioc_, [self = shared_from_this()] {
    for (auto& [id, s] : self->sessions_) {
      if (s->conn) s->conn->SendClose(1001, "Server shutting down", true);
    }
  });
}

std::shared_ptr<PlaywrightSession> CDPRelayServer::findSession(
    const std::string& conn_id) const {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  auto it = sessions_.find(conn_id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::string CDPRelayServer::newSessionId() {
  return fmt::format("pw-tab-{}", next_session_id_++);
}

// ---------------------------------------------------------------------------
// Client connections and commands

net::awaitable<void> CDPRelayServer::handleCDPConnection(
    std::shared_ptr<WsConnection> ws, std::string conn_id) {
  auto self = shared_from_this();
  auto now = SysClock::now();
  if (!conn_id.empty()) {
    if (auto s = findSession(conn_id)) {
      if (s->conn) s->conn->CloseNow();
      s->conn = ws;
      s->last_activity = now;
      LogSession("Client reconnected: {} (reusing tab, total: {})", conn_id,
                 sessions_.size());
    } else {
      auto ns = std::make_shared<PlaywrightSession>();
      ns->conn_id = conn_id;
      ns->conn = ws;
      ns->last_activity = ns->created_at = now;
      sessions_[conn_id] = ns;
      LogSession("Client connected with connId: {} (total: {})", conn_id,
                 sessions_.size());
    }
  } else {
    conn_id = fmt::format("conn-{}", next_conn_id_++);
    auto ns = std::make_shared<PlaywrightSession>();
    ns->conn_id = conn_id;
    ns->conn = ws;
    ns->last_activity = ns->created_at = now;
    sessions_[conn_id] = ns;
    LogSession("Client connected: {} (total: {})", conn_id, sessions_.size());
  }
  co_await readLoop(conn_id, ws);
}

CDPRelayServer::HeldBytes::HeldBytes(std::shared_ptr<ClientLoad> load, size_t n)
    : load_(std::move(load)), n_(n) {}

CDPRelayServer::HeldBytes& CDPRelayServer::HeldBytes::operator=(
    HeldBytes&& o) noexcept {
  if (this != &o) {
    Release();
    load_ = std::move(o.load_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

void CDPRelayServer::HeldBytes::Release() {
  if (!load_) return;
  load_->room->GiveWhole(std::exchange(n_, 0));
  load_->wake.cancel();
  load_.reset();
}

std::shared_ptr<CDPRelayServer::ClientLoad> CDPRelayServer::newClientLoad() {
  auto load = std::make_shared<ClientLoad>(ioc_.get_executor());
  // The load owns its part of the room, which calls back into it.
  ClientLoad* l = load.get();
  load->room = room_->Join([l] { l->wake.cancel(); },
                           [l] {
                             if (l->cut) l->cut();
                           });
  return load;
}

void CDPRelayServer::schedulePaceCheck() {
  const auto due = room_->NextCheck();
  if (stopping_ || due == ClientRoom::Clock::time_point::max() ||
      (pace_armed_ && pace_timer_.expiry() <= due)) {
    return;
  }
  pace_armed_ = true;
  pace_timer_.expires_at(due);
  pace_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    auto self = weak.lock();
    if (!self || ec == net::error::operation_aborted) return;
    self->pace_armed_ = false;
    self->room_->CheckPace();
    self->schedulePaceCheck();
  });
}

net::awaitable<void> CDPRelayServer::readLoop(
    std::string conn_id, std::shared_ptr<WsConnection> ws) {
  const size_t bound = opts_.max_client_waiting_bytes;
  const size_t limit = clientMessageLimit();
  // The message is gathered in `msg` with room to spare for what the relay
  // wraps around its params on the way to the extension, so that a
  // command's bytes are held once, in place, however large. Its string is
  // made for what its frame says is coming (pages are touched only as the
  // bytes arrive).
  constexpr size_t kChunk = ClientRoom::kChunk;
  const size_t spare = 512 + conn_id.size();
  beast::flat_buffer chunk(kChunk);
  std::string msg;
  auto take = [&] {
    auto data = chunk.cdata();
    const size_t size = msg.size() + data.size();
    if (msg.capacity() < size + spare) {
      size_t coming = 0;
      if (!ws->message_done() && size <= limit) {
        coming = std::min(ws->frame_left(), limit + 1 - size);
      }
      msg.reserve(std::max(size + coming, msg.capacity() + msg.capacity() / 2) +
                  spare);
    }
    msg.append(static_cast<const char*>(data.data()), data.size());
    chunk.consume(data.size());
  };
  // One that a large message grew is given back.
  auto drop = [&] {
    msg.clear();
    if (msg.capacity() > kChunk) std::string().swap(msg);
  };
  auto load = newClientLoad();
  ClientRoom::Holder& room = *load->room;
  // Waits, unread, until the client may go on; true when it is gone.
  auto wait = [&]() -> net::awaitable<bool> {
    load->wake.expires_at(net::steady_timer::time_point::max());
    co_return co_await ws->WaitUnread(load->wake);
  };
  for (;;) {
    // A slow extension slows the clients that fill their lanes, and no one
    // else: they are read again once their commands have left. What a client
    // has waiting and what is read of its next message stay within its
    // bound (a message that alone fills it may go on), and all clients'
    // within the room they share: a message is read only as far as there is
    // room, and waits unread for more (see client_room.h). One that falls
    // behind the pace while others wait for room is cut. Waiting, a client
    // is not read, but a reset of its connection is seen at once. A message
    // past the limit, or cut, is refused: its client gets a close frame and
    // the rest of the message is read and dropped, so that the client, still
    // sending, is not reset before it reads the close.
    beast::error_code ec;
    bool refused = false;
    auto refuse = [&](uint16_t code, std::string reason) {
      refused = true;
      room.Abandon();
      drop();
      ws->SendClose(code, std::move(reason), /*then_close=*/false);
    };
    load->cut = [&] {
      Log("Closed {}: its message fell behind the pace of the room it held "
          "({} bytes read, a {}th of them asked every {} ms) while others "
          "waited for room (close 1008)",
          conn_id, msg.size(), ClientRoom::kPaceShare,
          opts_.message_stall_limit.count());
      refuse(1008, "message stalled");
    };
    do {
      if (refused) {
        ec = co_await ws->ReadSome(chunk, kChunk);
        chunk.consume(chunk.size());
        continue;
      }
      const bool first = !room.in_progress();
      bool gone = false;
      while (!gone &&
             (load->commands >= opts_.max_inflight_per_client ||
              (room.whole() > 0 && room.whole() + msg.size() >= bound) ||
              (first && !room.MayStart()))) {
        gone = co_await wait();
      }
      // What this read may take: a message's first read, a few KiB, tells
      // its size; later ones have room granted first, within the client's
      // bound (past it, for a message that alone fills it). One byte past
      // the largest message tells that a message is larger.
      size_t most = first ? ClientRoom::kFirstRead
                          : std::min(kChunk, limit + 1 - msg.size());
      if (room.whole() > 0) {
        most = std::min(most, bound - room.whole() - msg.size());
      }
      if (!first) {
        while (!gone && !room.Request(most)) gone = co_await wait();
        most = std::min(most, room.Readable());
      }
      if (gone) {
        ec = net::error::connection_reset;
        break;
      }
      room.Reading(true);
      ec = co_await ws->ReadSome(chunk, most);
      room.Reading(false);
      if (refused) {  // cut meanwhile
        chunk.consume(chunk.size());
        continue;
      }
      if (ec) {  // the frame tells nothing after a failed read
        chunk.consume(chunk.size());
        break;
      }
      const size_t got = chunk.size();
      take();
      if (!first) room.Received(got);
      if (ws->message_done()) break;
      // Its frame may tell already that the message is too large.
      if (msg.size() + ws->frame_left() > limit) {
        Log("Refused a message from {} larger than {} bytes (close 1009)",
            conn_id, limit);
        refuse(1009, "message too big");
      } else {
        room.InProgress(msg.size());
      }
    } while (!ec && !ws->message_done());
    load->cut = nullptr;
    if (ec) break;
    // Once closing, the read only waits for the peer's close reply.
    if (ws->closing()) {
      room.Abandon();
      drop();
      continue;
    }
    const size_t size = msg.size();
    // Its bytes stay in the room, as the client's, until its command is
    // written.
    room.Finish(size);
    HeldBytes held(load, size);
    auto cmd = DecodeCDPCommand(msg);
    if (!cmd) {
      debugLog("Invalid CDP command from {}: {}", conn_id,
               cmd.error().message());
      if (base::JsonTooDeep(msg)) {
        ws->SendClose(1009, "message nested too deeply", /*then_close=*/true);
      }
      drop();
      continue;
    }
    drop();
    debugLogCat(LogCategory::kCommand, "← CDP [{}]: {} (id={})", conn_id,
                cmd->method, cmd->id.value_or(0));
    if (room.whole() > opts_.max_client_pending_bytes) {
      debugLog("Refusing command from {}: {} bytes held, {} more", conn_id,
               room.whole() - size, size);
      std::string text = fmt::format(
          "too many bytes queued for the extension (limit {} bytes)",
          opts_.max_client_pending_bytes);
      sendToSession(conn_id, cmd->id, cmd->session_id, "", {}, {}, &text);
      continue;
    }
    ++load->commands;
    CommandParams params{std::move(cmd->params), std::move(held), ws->id()};
    net::co_spawn(
        ioc_,
        handleCDPCommand(load, conn_id, cmd->id, std::move(cmd->session_id),
                         std::move(cmd->method), std::move(params)),
        net::detached);
  }
  load->cut = nullptr;
  room.Leave();
  // Its commands still waiting for their turn go unwritten.
  if (extension_conn_) extension_conn_->DropLane(ws->id());
  co_await removeSessionIfOwner(conn_id, ws);
}

net::awaitable<void> CDPRelayServer::handleCDPCommand(
    std::shared_ptr<ClientLoad> load, std::string conn_id,
    std::optional<int64_t> id, std::string session_id, std::string method,
    CommandParams params) {
  auto self = shared_from_this();
  struct Done {
    std::shared_ptr<ClientLoad> load;
    ~Done() {
      --load->commands;
      load->wake.cancel();
    }
  } done{load};
  if (auto s = findSession(conn_id)) s->last_activity = SysClock::now();
  const uint64_t lane = params.lane;
  auto r = co_await processCDPCommand(conn_id, method, std::move(params),
                                      session_id);
  if (!r && r.error().Is(kClientGone)) co_return;  // no one waits for it
  // The reply is for the connection that sent the command, not one that
  // took its connId since.
  auto s = findSession(conn_id);
  if (!s || !s->conn || s->conn->id() != lane) co_return;
  if (!r) {
    std::string msg = r.error().message();
    s->sendResponse(id, session_id, "", {}, {}, &msg);
  } else {
    std::string result = r->has_value() ? std::move(**r) : std::string();
    s->sendResult(id, session_id, std::move(result), *outgoing_);
  }
}

void CDPRelayServer::sendToSession(const std::string& conn_id,
                                   const std::optional<int64_t>& id,
                                   std::string_view session_id,
                                   std::string_view method,
                                   std::string_view params,
                                   std::string_view result,
                                   const std::string* error) {
  if (auto s = findSession(conn_id)) {
    s->sendResponse(id, session_id, method, params, result, error);
  }
}

void CDPRelayServer::sendAttachedEvent(PlaywrightSession& s,
                                       const std::string& session_id,
                                       const TargetInfo& info) {
  OJson params;
  params["sessionId"] = session_id;
  OJson ti;
  ti["targetId"] = info.target_id;
  ti["type"] = "page";
  ti["title"] = info.title;
  ti["url"] = info.url;
  ti["attached"] = true;
  ti["browserContextId"] = "default";
  params["targetInfo"] = std::move(ti);
  params["waitingForDebugger"] = false;
  s.sendResponse(std::nullopt, "", "Target.attachedToTarget",
                 base::DumpJson(params), {}, nullptr);
}

net::awaitable<base::Result<std::optional<std::string>>>
CDPRelayServer::processCDPCommand(const std::string& conn_id,
                                  const std::string& method,
                                  CommandParams params,
                                  const std::string& session_id) {
  LogCommand("← CDP [{}] command: {} sessionId: {}", conn_id, method,
             session_id);
  if (method == "Browser.getVersion") {
    Log("→ Browser.getVersion response");
    OJson v;
    v["protocolVersion"] = "1.3";
    v["product"] = "Chrome/Extension-Bridge";
    v["userAgent"] = "CDP-Bridge-Server/1.0.0";
    co_return base::DumpJson(v);
  }
  if (method == "Browser.close") {
    LogSession("Browser.close received, cleaning up session [{}]", conn_id);
    closeSession(conn_id, true);
    co_return "{}";
  }
  if (method == "Browser.setDownloadBehavior") co_return "{}";
  if (method == "Target.getTargetInfo") {
    auto s = findSession(conn_id);
    if (!s || !s->connected_tab) co_return std::nullopt;
    const TargetInfo& t = s->connected_tab->target_info;
    OJson ti;
    ti["targetId"] = t.target_id;
    ti["type"] = t.type;
    ti["title"] = t.title;
    ti["url"] = t.url;
    co_return base::DumpJson(ti);
  }
  if (method == "Target.setAutoAttach") {
    if (!session_id.empty()) {
      Log("→ Target.setAutoAttach (with sessionId) - returning empty");
      co_return "{}";
    }
    // The attach may wait for the extension: only newTab is kept.
    std::optional<bool> new_tab;
    if (auto p = JsonObjectView::Parse(params.text)) {
      const base::rawjson::Value* v = p->Find("newTab");
      if (v && v->kind == base::rawjson::Value::Kind::kBool) {
        new_tab = p->SpanOf(*v) == "true";
      }
    }
    const uint64_t lane = params.lane;
    params = {};
    co_return co_await autoAttach(conn_id, lane, new_tab);
  }
  co_return co_await forward(conn_id, method, std::move(params), session_id);
}

namespace {
// Whether the extension's answer to a re-register says that the tab does not
// exist: the browser's own words for that ("No tab with id: 7.", "No tab
// with given id 7.").
bool isNoSuchTab(const base::Error& err) {
  return base::ContainsFold(err.message(), "no tab with");
}
}  // namespace

net::awaitable<base::Result<std::optional<std::string>>>
CDPRelayServer::autoAttach(const std::string& conn_id, uint64_t lane,
                           std::optional<bool> new_tab_param) {
  auto self = shared_from_this();
  auto s = findSession(conn_id);
  if (s && s->connected_tab) {
    ConnectedTabInfo tab = *s->connected_tab;
    LogSession(
        "Reusing existing tab for [{}] sessionId: {} targetId: {} url: {}",
        conn_id, tab.session_id, tab.target_info.target_id,
        tab.target_info.url);
    bool tab_gone = false;
    if (auto ext = extension_conn_; ext && tab.chrome_tab_id > 0) {
      OJson p;
      p["connId"] = conn_id;
      p["chromeTabId"] = tab.chrome_tab_id;
      p["newTab"] = false;
      auto r = co_await ext->Send("attachToTab", std::move(p), lane);
      auto reply = r ? JsonObjectView::Parse(*r) : base::Fail(r.error());
      if (!reply) {
        LogSession(
            "Warning: failed to re-register tab in extension for [{}]: {}",
            conn_id, reply.error().message());
        tab_gone = !r && isNoSuchTab(r.error());
      } else {
        LogSession("Re-registered tab in extension for [{}] chromeTabId={}",
                   conn_id, tab.chrome_tab_id);
        if (auto ti = reply->Object("targetInfo")) {
          int64_t new_tab_id = reply->WholeNumber("chromeTabId");
          std::string new_target = ti->Text("targetId");
          auto cur = findSession(conn_id);
          if (cur && cur->connected_tab &&
              (new_tab_id != cur->connected_tab->chrome_tab_id ||
               new_target != cur->connected_tab->target_info.target_id)) {
            LogSession(
                "Tab info updated for [{}]: chromeTabId {}→{}, targetId {}→{}",
                conn_id, cur->connected_tab->chrome_tab_id, new_tab_id,
                cur->connected_tab->target_info.target_id, new_target);
            cur->connected_tab->chrome_tab_id = new_tab_id;
            cur->connected_tab->target_info.target_id = new_target;
            cur->connected_tab->target_info.title = ti->Text("title");
            cur->connected_tab->target_info.url = ti->Text("url");
          }
        }
      }
    }
    if (!tab_gone) {
      if (auto cur = findSession(conn_id); cur && cur->connected_tab) {
        ConnectedTabInfo t = *cur->connected_tab;
        sendAttachedEvent(*cur, t.session_id, t.target_info);
      }
      co_return "{}";
    }
    // The browser no longer has the tab (it was restarted since the session
    // was saved, say): handing the client that tab would leave it nothing to
    // drive, so it gets a new one, as a new session does.
    LogSession(
        "Stored tab of [{}] is gone (chromeTabId={}), attaching a new one",
        conn_id, tab.chrome_tab_id);
    if (auto cur = findSession(conn_id);
        cur && cur->connected_tab &&
        cur->connected_tab->session_id == tab.session_id) {
      cur->connected_tab.reset();
      saveState();
    }
  }

  auto ext = extension_conn_;
  if (!ext) {
    auto promise = extension_promise_;
    Log("Waiting for extension connection...");
    auto st = co_await promise->Wait(opts_.extension_wait);
    if (!st) {
      co_return base::Fail(
          "Extension connection timeout. Make sure the Chrome extension is "
          "installed and enabled");
    }
    ext = extension_conn_;
    if (!ext) co_return base::Fail("extension not connected");
  }
  // The client may have left while the extension was awaited.
  if (auto cur = findSession(conn_id);
      !cur || !cur->conn || cur->conn->id() != lane) {
    co_return base::Fail(std::string(kClientGone.name), &kClientGone);
  }
  bool new_tab = new_tab_param.value_or(opts_.new_tab);
  LogSession("Sending attachToTab to extension with connId={} newTab={}",
             conn_id, new_tab);
  OJson p;
  p["newTab"] = new_tab;
  p["connId"] = conn_id;
  auto r = co_await ext->Send("attachToTab", std::move(p), lane);
  if (!r) co_return base::Fail(r.error());
  auto reply = JsonObjectView::Parse(*r);
  if (!reply || !reply->is_object()) {
    co_return base::Fail("invalid attachToTab response");
  }
  auto ti = reply->Object("targetInfo");
  if (!ti) co_return base::Fail("missing targetInfo in response");
  TargetInfo info;
  info.target_id = ti->Text("targetId");
  info.title = ti->Text("title");
  info.url = ti->Text("url");
  int64_t chrome_tab_id = reply->WholeNumber("chromeTabId");
  auto cur = findSession(conn_id);
  if (!cur) co_return base::Failf("session {} no longer exists", conn_id);
  std::string sid = newSessionId();
  cur->connected_tab = ConnectedTabInfo{info, sid, chrome_tab_id};
  saveState();
  LogSession("Tab attached for [{}] sessionId: {} targetId: {} chromeTabId: {}",
             conn_id, sid, info.target_id, chrome_tab_id);
  sendAttachedEvent(*cur, sid, info);
  co_return "{}";
}

net::awaitable<base::Result<std::optional<std::string>>>
CDPRelayServer::forward(const std::string& conn_id, const std::string& method,
                        CommandParams params, const std::string& session_id) {
  auto self = shared_from_this();
  auto ext = extension_conn_;
  if (!ext) co_return base::Fail("extension not connected");
  auto s = findSession(conn_id);
  // A client that has left (or was replaced by one with its id) waits for
  // nothing: its command is not sent.
  if (!s || !s->conn || s->conn->id() != params.lane) {
    co_return base::Fail(std::string(kClientGone.name), &kClientGone);
  }
  if (method == "Page.navigate") {
    auto view = JsonObjectView::Parse(params.text);
    const base::rawjson::Value* url = view ? view->Find("url") : nullptr;
    if (url && url->kind == base::rawjson::Value::Kind::kString) {
      LogCommand("→ Forwarding to extension [{}]: method={} url={}", conn_id,
                 method, view->Text("url"));
    }
  } else {
    LogCommand("→ Forwarding to extension [{}]: method={}", conn_id, method);
  }
  // The command's params go on as the client wrote them, wrapped where they
  // are (their string was read with room for it).
  std::string p = std::move(params.text);
  if (p.empty()) p = "null";
  std::string head = "{\"method\":";
  AppendQuoted(head, method);
  head += ",\"params\":";
  p.insert(0, head);
  p += ",\"connId\":";
  AppendQuoted(p, conn_id);
  bool own_page =
      s->connected_tab && session_id == s->connected_tab->session_id;
  if (!own_page) {
    p += ",\"sessionId\":";
    AppendQuoted(p, session_id);
    // A tab this client opened besides its own: name its target so the
    // extension can route the command there.
    auto it = s->child_targets.find(session_id);
    if (it != s->child_targets.end()) {
      p += ",\"targetId\":";
      AppendQuoted(p, it->second);
    }
  }
  p += '}';
  // While the reply is awaited the command holds only its id, method and
  // session: its bytes leave the client's load with the request's frame.
  auto held = std::make_shared<HeldBytes>(std::move(params.held));
  // Named, not a temporary of the co_await expression: g++ 12 may destroy
  // such a temporary twice.
  WsConnection::Done written = [held](beast::error_code) { held->Release(); };
  auto r = co_await ext->SendRaw(params.lane, "forwardCDPCommand", std::move(p),
                                 std::move(written));
  if (!r) {
    LogCommand("← Extension error for [{}]: {}", conn_id, r.error().message());
    co_return base::Fail(r.error());
  }
  if (method == "Target.createTarget") {
    auto result = JsonObjectView::Parse(*r);
    const base::rawjson::Value* target =
        result ? result->Find("targetId") : nullptr;
    if (target && target->kind == base::rawjson::Value::Kind::kString) {
      std::string target_id = result->Text("targetId");
      LogCommand("→ Sending Target.attachedToTarget event for new tab [{}]",
                 conn_id);
      std::string sid = newSessionId();
      if (auto cur = findSession(conn_id)) {
        cur->child_targets[sid] = target_id;
        sendAttachedEvent(*cur, sid,
                          TargetInfo{target_id, "page", "", "about:blank"});
      }
    }
  }
  // Results can be megabytes (screenshots): the line shows their start.
  if (r->empty()) {
    LogCommand("← Extension response for [{}] {}: (nil)", conn_id, method);
    co_return std::nullopt;
  }
  if (r->size() > 200) {
    LogCommand("← Extension response for [{}] {}: {}...", conn_id, method,
               std::string_view(*r).substr(0, 200));
  } else {
    LogCommand("← Extension response for [{}] {}: {}", conn_id, method, *r);
  }
  co_return std::move(*r);
}

// ---------------------------------------------------------------------------
// The extension

void CDPRelayServer::handleExtensionConnection(
    std::shared_ptr<WsConnection> ws) {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  auto old = std::move(extension_conn_);
  auto ext = std::make_shared<ExtensionConnection>(ws, opts_.request_timeout);
  std::weak_ptr<CDPRelayServer> weak = weak_from_this();
  ext->SetOnMessage([weak](const std::string& m, const JsonObjectView& p) {
    if (auto s = weak.lock()) s->handleExtensionMessage(m, p);
  });
  ext->SetOnClose([weak](ExtensionConnection* c, const std::string& reason) {
    if (auto s = weak.lock()) s->onExtensionClosed(c, reason);
  });
  extension_conn_ = ext;
  // The old channel's requests fail now; its close handler finds it
  // replaced and leaves the server to the new one.
  if (old) {
    Log("Closing old extension connection, accepting new one");
    old->Close(1001, "New connection established");
  }
  extension_promise_->Resolve();
  LogSession("Extension Connected");
  ext->Start();
}

void CDPRelayServer::onExtensionClosed(ExtensionConnection* conn,
                                       const std::string& reason) {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (extension_conn_.get() != conn) return;
  extension_conn_.reset();
  extension_promise_ = std::make_shared<Promise>(ioc_.get_executor());
  LogSession("Extension Disconnected: {}", reason);
}

namespace {
// The extension's events, one handler each; any other method is ignored.
using ExtensionEventHandler = void (CDPRelayServer::*)(const JsonObjectView&);
struct ExtensionEvent {
  std::string_view method;
  ExtensionEventHandler handler;
};
}  // namespace

void CDPRelayServer::handleExtensionMessage(const std::string& method,
                                            const JsonObjectView& params) {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  static constexpr ExtensionEvent kExtensionEvents[] = {
      {"tabClosed", &CDPRelayServer::onTabClosed},
      {"newTabCreated", &CDPRelayServer::onNewTabCreated},
      {"forwardCDPEvent", &CDPRelayServer::onForwardCDPEvent},
  };
  debugLogCat(LogCategory::kEvent, "← Extension event: {}", method);
  if (!params.is_object()) return;
  for (const auto& e : kExtensionEvents) {
    if (e.method == method) {
      (this->*e.handler)(params);
      return;
    }
  }
}

void CDPRelayServer::onTabClosed(const JsonObjectView& params) {
  std::string conn_id = params.Text("connId");
  LogSession("Tab closed notification: connId={}, tabId={:.0f}, reason={}",
             conn_id, params.Number("tabId").value_or(0),
             params.Text("reason"));
  if (auto s = findSession(conn_id)) {
    if (s->conn) {
      LogSession("Closing WebSocket for connId={} due to tab closed", conn_id);
      s->conn->CloseNow();
      s->conn.reset();
    }
    sessions_.erase(conn_id);
  }
}

void CDPRelayServer::onNewTabCreated(const JsonObjectView& params) {
  std::string conn_id = params.Text("connId");
  std::string target_id = params.Text("targetId");
  std::string url = params.Text("url");
  LogSession("New tab created by click: connId={}, targetId={}, url={}",
             conn_id, target_id, url);
  auto s = findSession(conn_id);
  if (!s) return;
  std::string sid = newSessionId();
  LogSession(
      "Sending Target.attachedToTarget for new tab: sessionId={}, "
      "targetId={}",
      sid, target_id);
  s->child_targets[sid] = target_id;
  sendAttachedEvent(*s, sid,
                    TargetInfo{target_id, "page", params.Text("title"), url});
}

// Events are the bulk of what the extension sends: their params go on to the
// client as they came.
void CDPRelayServer::onForwardCDPEvent(const JsonObjectView& params) {
  std::string ev = params.Text("method");
  std::string conn_id = params.Text("connId");
  if (ev == "Target.attachedToTarget" || ev == "Target.detachedFromTarget" ||
      ev == "Target.targetCreated" || ev == "Target.targetDestroyed") {
    // The end of a tab the client opened itself is its own business: tell
    // it, or it waits for that tab to close for ever.
    if (ev == "Target.detachedFromTarget" || ev == "Target.targetDestroyed") {
      auto s = findSession(conn_id);
      std::string target;
      if (auto inner = params.Object("params")) {
        target = inner->Text("targetId");
      }
      if (s && !target.empty()) {
        for (auto c = s->child_targets.begin(); c != s->child_targets.end();
             ++c) {
          if (c->second != target) continue;
          OJson p;
          p["sessionId"] = c->first;
          p["targetId"] = target;
          LogEvent("Tab closed for child session [{}] {}", conn_id, c->first);
          s->child_targets.erase(c);
          s->sendResponse(std::nullopt, "", "Target.detachedFromTarget",
                          base::DumpJson(p), {}, nullptr);
          return;
        }
      }
    }
    LogEvent("Filtered child target event: {}", ev);
    return;
  }
  std::string event_sid = params.Text("sessionId");
  std::string_view ev_params = params.Raw("params");
  if (auto s = findSession(conn_id)) {
    std::string sid = event_sid;
    if (sid.empty()) {
      // An event from a tab opened besides the session's own, named by
      // its target.
      std::string target = params.Text("targetId");
      if (!target.empty()) {
        for (const auto& [child_sid, child_target] : s->child_targets) {
          if (child_target == target) {
            sid = child_sid;
            break;
          }
        }
      }
    }
    if (sid.empty() && s->connected_tab) sid = s->connected_tab->session_id;
    debugLogCat(LogCategory::kEvent,
                "→ Forwarding CDP event to Playwright [{}]: {}", conn_id, ev);
    s->sendEvent(sid, ev, ev_params, *outgoing_);
    return;
  }
  debugLogCat(LogCategory::kEvent,
              "No session found for connId={}, broadcasting to all", conn_id);
  // The params are held once, however many clients they go to.
  base::SharedBytes shared;
  for (auto& [id, s] : sessions_) {
    if (!s->connected_tab || !s->conn) continue;
    std::string sid =
        event_sid.empty() ? s->connected_tab->session_id : event_sid;
    s->sendEvent(sid, ev, ev_params, *outgoing_, &shared);
  }
}

void CDPRelayServer::dropSlowest() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  drop_posted_ = false;
  while (outgoing_->total() > outgoing_->limit()) {
    std::shared_ptr<PlaywrightSession> slowest;
    for (auto& [id, s] : sessions_) {
      if (s->conn && !s->conn->closed() &&
          (!slowest ||
           s->conn->queued_bytes() > slowest->conn->queued_bytes())) {
        slowest = s;
      }
    }
    if (!slowest || slowest->conn->queued_bytes() == 0) return;
    Log("Dropped {}, the client furthest behind: {} bytes waited for it, {} "
        "for all clients (limit {})",
        slowest->conn_id, slowest->conn->queued_bytes(), outgoing_->total(),
        outgoing_->limit());
    // Its reader sees the end and lets the session go, as for a client
    // that leaves.
    slowest->conn->CloseNow();
  }
}

void CDPRelayServer::spawnExtensionRequest(std::string method, OJson params,
                                           std::function<void()> then) {
  auto ext = extension_conn_;
  if (!ext) return;
  net::co_spawn(
      ioc_,
      [ext, method = std::move(method), params = std::move(params),
       then = std::move(then)]() mutable -> net::awaitable<void> {
        (void)co_await ext->Send(std::move(method), std::move(params));
        if (then) then();
      },
      net::detached);
}

// ---------------------------------------------------------------------------
// RelayServer

struct RelayServer::Impl {
  std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>(1);
  std::shared_ptr<CDPRelayServer> server;
  std::unique_ptr<net::signal_set> signals;
  std::unique_ptr<net::steady_timer> watchdog;
  RelayOptions opts;
};

RelayServer::RelayServer(RelayOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->opts = options;
  impl_->server =
      std::make_shared<CDPRelayServer>(*impl_->ioc, std::move(options));
}

RelayServer::~RelayServer() {
  impl_->signals.reset();
  impl_->watchdog.reset();
  impl_->server.reset();
  impl_->ioc.reset();
}

base::Status RelayServer::Listen() { return impl_->server->Listen(); }
int RelayServer::port() const { return impl_->server->port(); }

namespace {
net::awaitable<void> watchParentProcess(int pid, net::steady_timer& timer,
                                        std::chrono::milliseconds period,
                                        std::function<void()> stop) {
  if (pid == 0) {
    LogHealthWith("Watchdog",
                  "Watchdog started but ORVANE_DIREDUZ_RERERORA_PID not set, "
                  "skipping parent monitoring");
    co_return;
  }
  LogHealthWith("Watchdog",
                "Parent process watchdog started, monitoring server PID: {}",
                pid);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(kAsTuple);
    if (ec) co_return;
    if (!isProcessRunning(pid)) {
      LogHealthWith("Watchdog",
                    "Server process (PID: {}) is gone, shutting down relay...",
                    pid);
      stop();
      co_return;
    }
    LogHealthThrottled("watchdog-alive", "Watchdog",
                       "Server process (PID: {}) is alive", pid);
  }
}
}  // namespace

void RelayServer::Run() {
  impl_->server->Start();
  impl_->watchdog = std::make_unique<net::steady_timer>(*impl_->ioc);
  net::co_spawn(
      *impl_->ioc,
      watchParentProcess(impl_->opts.watch_pid, *impl_->watchdog,
                         impl_->opts.watchdog_period, [this] { Stop(); }),
      net::detached);
  GatheringSocket::RunLoop(*impl_->ioc);
  // Stop shut the server down and ended the loop in the same turn: let the
  // close frames and what was gathered for the peers go out.
  impl_->ioc->restart();
  impl_->ioc->run_for(impl_->opts.shutdown_grace);
  impl_->server->FinishStateWrites();
}

void RelayServer::Stop() {
  net::post(*impl_->ioc, [this] {
    impl_->server->Shutdown();
    if (impl_->watchdog) impl_->watchdog->cancel();
    if (impl_->signals) {
      beast::error_code ec;
      impl_->signals->cancel(ec);
    }
    impl_->ioc->stop();
  });
}

void RelayServer::HandleSignals() {
  impl_->signals =
      std::make_unique<net::signal_set>(*impl_->ioc, SIGINT, SIGTERM);
  impl_->signals->async_wait([this](beast::error_code ec, int) {
    if (ec) return;
    Log("Shutting down...");
    Stop();
  });
}

std::expected<size_t, std::string> MaxClientBytesSetting(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultMaxClientBytes;
  // Decimal digits alone: from_chars takes no white space and no sign.
  std::string_view text(value);
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) {
    return std::unexpected(fmt::format(
        "CDP_RELAY_MAX_CLIENT_BYTES \"{}\" is not a positive byte count",
        base::EscapeControl(value)));
  }
  return n;
}

base::Status Run(const std::string& host, int port, bool new_tab,
                 std::function<void()> on_ready) {
  auto log_dir = getBaseDir() / "logs" / fmt::format("plexor-{}", port);
  if (auto st = InitLogger(log_dir); !st) {
    std::fprintf(
        stderr,
        "Warning: Failed to init multi-file logger: %s (falling back to "
        "stderr)\n",
        st.error().message().c_str());
  }
  RelayOptions opts;
  opts.host = host;
  opts.port = port;
  opts.new_tab = new_tab;
  opts.on_ready = std::move(on_ready);
  if (const char* v = std::getenv("ORVANE_DIREDUZ_RERERORA_PID")) {
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(v, &end, 10);
    if (*v != '\0' && end && *end == '\0' && errno == 0 && pid > 0 &&
        pid <= INT32_MAX) {
      opts.watch_pid = static_cast<int>(pid);
    }
  }
  if (auto bytes =
          MaxClientBytesSetting(std::getenv("CDP_RELAY_MAX_CLIENT_BYTES"))) {
    opts.max_client_pending_bytes = *bytes;
  } else {
    std::fprintf(stderr, "Warning: %s; using %zu\n", bytes.error().c_str(),
                 opts.max_client_pending_bytes);
  }
  RelayServer server(opts);
  server.HandleSignals();
  TRY_STATUS(server.Listen());
  server.Run();
  return {};
}

}  // namespace plexor::extension
