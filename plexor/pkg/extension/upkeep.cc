// Session upkeep across disconnects and the session state file.
#include "base/file_lock.h"
#include "base/files.h"
#include "base/timefmt.h"
#include "plexor/pkg/extension/cdp_relay_server.h"
#include "plexor/pkg/extension/log.h"

namespace plexor::extension {

std::filesystem::path CDPRelayServer::getStateFile() const {
  return baseDir() / fmt::format("kestov-plexor-{}-sessions.json", bound_port_);
}

void CDPRelayServer::saveState() { saveStateLocked(); }

// The sessions are taken only when the writer is free: changes made while
// it writes go with the next write, so a burst of them costs one.
void CDPRelayServer::saveStateLocked() {
  state_dirty_ = true;
  if (!state_writing_) writeState();
}

// Hands the sessions with a tab to the writer, which writes them off the
// loop and then reports back.
void CDPRelayServer::writeState() {
  if (!state_writer_) {
    state_writer_ = std::make_unique<SessionStateWriter>(
        getStateFile(), [weak = weak_from_this(), ex = ioc_.get_executor()] {
          net::post(ex, [weak] {
            if (auto self = weak.lock()) self->stateWritten();
          });
        });
  }
  state_dirty_ = false;
  state_writing_ = true;
  std::vector<SessionState> states;
  auto now = SysClock::now();
  for (const auto& [id, s] : sessions_) {  // ascending connection id
    if (!s->connected_tab) continue;
    const ConnectedTabInfo& t = *s->connected_tab;
    states.push_back(
        {id, t.session_id, t.target_info.target_id, t.target_info.url,
         t.chrome_tab_id,
         s->created_at == SysClock::time_point{} ? now : s->created_at});
  }
  state_writer_->Save(std::move(states));
}

void CDPRelayServer::stateWritten() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  state_writing_ = false;
  if (state_dirty_) writeState();
}

void CDPRelayServer::FinishStateWrites() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (state_dirty_) writeState();
  if (state_writer_) state_writer_->Finish();
}

namespace {
int64_t sessionNumber(std::string_view sid) {
  constexpr std::string_view kPrefix = "pw-tab-";
  if (!sid.starts_with(kPrefix)) return 0;
  int64_t n = 0;
  for (char c : sid.substr(kPrefix.size())) {
    if (c < '0' || c > '9' || n > INT64_MAX / 10 - 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}
}  // namespace

void CDPRelayServer::loadState() {
  // What a relay killed in the middle of a write left beside the file.
  if (size_t n = base::RemoveStaleTemporaries(getStateFile())) {
    Log("Removed {} unfinished session state file(s) of an earlier run", n);
  }
  auto text = base::ReadFile(getStateFile());
  if (!text) return;
  auto entries = DecodeSessionStates(*text);
  if (!entries) return;
  auto now = SysClock::now();
  for (auto& st : *entries) {
    const std::string& conn_id = st.conn_id;
    if (sessions_.count(conn_id)) continue;
    SysClock::time_point created = now;
    if (!st.created_at.empty()) {
      if (auto parsed = base::ParseRFC3339(st.created_at)) {
        auto t = std::chrono::time_point_cast<SysClock::duration>(parsed->at);
        if (now - t > opts_.idle_limit) {
          LogSession("Skipping expired session: [{}] (created: {}, idle > {})",
                     conn_id, st.created_at,
                     base::FormatDuration(opts_.idle_limit));
          continue;
        }
        created = t;
      }
    }
    auto s = std::make_shared<PlaywrightSession>();
    s->conn_id = conn_id;
    s->connected_tab =
        ConnectedTabInfo{TargetInfo{st.target_id, "page", "", st.tab_url},
                         st.session_id, st.chrome_tab_id};
    s->last_activity = s->created_at = created;
    sessions_[conn_id] = s;
    // Session ids made from now on must not repeat a restored one.
    next_session_id_ =
        std::max(next_session_id_, sessionNumber(st.session_id) + 1);
    LogSession(
        "Restored session from disk: [{}] targetId={} chromeTabId={} url={} "
        "lastActivity={}",
        conn_id, st.target_id, st.chrome_tab_id, st.tab_url,
        base::FormatRFC3339(base::ZonedTime::Local(created)));
  }
  if (!entries->empty()) {
    Log("Loaded {} session(s) from state file", entries->size());
  }
}

void CDPRelayServer::startSessionCleanup() {
  net::co_spawn(
      ioc_,
      [self = shared_from_this()]() -> net::awaitable<void> {
        for (;;) {
          self->cleanup_timer_.expires_after(self->opts_.upkeep_period);
          auto [ec] = co_await self->cleanup_timer_.async_wait(kAsTuple);
          if (ec || self->stopping_) co_return;
          co_await self->cleanupExpiredSessions();
        }
      },
      net::detached);
}

net::awaitable<void> CDPRelayServer::cleanupExpiredSessions() {
  auto self = shared_from_this();
  // Every connected client is pinged. A ping goes out once the frame being
  // written to its client is, and its deadline counts from when the socket
  // has taken what was before it: a client that reads is never a zombie,
  // however much waits for it. One whose ping the socket does not take in
  // time (or whose write fails) is closed when that is known, without
  // holding up this pass.
  for (auto& [id, s] : sessions_) {
    if (!s->conn) continue;
    std::weak_ptr<CDPRelayServer> weak = self;
    std::weak_ptr<WsConnection> conn = s->conn;
    s->conn->SendPing(opts_.ping_deadline,
                      [weak, id = id, conn](beast::error_code ec) {
                        // Ended otherwise (the client left, the relay stops):
                        // no zombie.
                        if (!ec || ec == net::error::operation_aborted ||
                            ec == net::error::not_connected) {
                          return;
                        }
                        auto server = weak.lock();
                        if (auto c = conn.lock(); server && c)
                          server->closeZombie(id, c, ec);
                      });
  }
  auto now = SysClock::now();
  std::vector<std::shared_ptr<PlaywrightSession>> expired;
  for (auto& [id, s] : sessions_) {
    if (!s->conn && now - s->last_activity > opts_.idle_limit)
      expired.push_back(s);
  }
  if (expired.empty()) co_return;
  std::string idle = base::FormatDuration(opts_.idle_limit);
  for (auto& s : expired) {
    sessions_.erase(s->conn_id);
    if (extension_conn_ && s->connected_tab) {
      int64_t tab_id = s->connected_tab->chrome_tab_id;
      OJson p;
      p["connId"] = s->conn_id;
      spawnExtensionRequest("detachTab", std::move(p),
                            [id = s->conn_id, tab_id, idle] {
                              LogSession(
                                  "Session expired and cleaned up: [{}] "
                                  "(chromeTabId={}, idle > {})",
                                  id, tab_id, idle);
                            });
    } else {
      LogSession("Session expired and cleaned up: [{}] (idle > {})", s->conn_id,
                 idle);
    }
  }
  saveStateLocked();
}

void CDPRelayServer::closeZombie(const std::string& conn_id,
                                 const std::shared_ptr<WsConnection>& conn,
                                 beast::error_code ec) {
  auto s = findSession(conn_id);
  if (stopping_ || !s || s->conn != conn) return;
  debugLog("Detected zombie connection [{}]: {}", conn_id, ec.message());
  conn->CloseNow();
  s->conn.reset();
  s->last_activity = SysClock::now();
  LogSession("Closed zombie connection: [{}]", conn_id);
  saveState();
}

net::awaitable<void> CDPRelayServer::removeSessionIfOwner(
    std::string conn_id, std::shared_ptr<WsConnection> ws) {
  auto self = shared_from_this();
  auto s = findSession(conn_id);
  if (!s || s->conn != ws) {
    LogSession(
        "Stale readLoop for {}, skipping disconnect (Conn replaced or session "
        "gone)",
        conn_id);
    co_return;
  }
  s->conn.reset();
  auto ext = extension_conn_;
  bool has_tab = s->connected_tab.has_value();
  ws->CloseNow();
  saveState();
  if (ext && has_tab && !stopping_) {
    OJson p;
    p["connId"] = conn_id;
    auto r = co_await ext->Send("detachTab", std::move(p));
    if (!r) {
      LogSession("Warning: failed to send detachTab for [{}]: {}", conn_id,
                 r.error().message());
    }
  }
  LogSession("Client disconnected: {} (session preserved for tab reuse)",
             conn_id);
}

void CDPRelayServer::closeSession(const std::string& conn_id, bool close_tab) {
  auto s = findSession(conn_id);
  if (!s) return;
  if (s->conn) {
    s->conn->CloseNow();
    s->conn.reset();
  }
  int64_t tab_id = s->connected_tab ? s->connected_tab->chrome_tab_id : 0;
  s->connected_tab.reset();
  s->child_targets.clear();
  s->last_activity = SysClock::now();
  bool have_ext = extension_conn_ != nullptr;
  saveState();
  if (have_ext && tab_id > 0 && close_tab) {
    OJson p;
    p["connId"] = conn_id;
    p["chromeTabId"] = tab_id;
    spawnExtensionRequest("closeTab", std::move(p), [conn_id, tab_id] {
      LogSession(
          "Tab closed for session [{}] (chromeTabId={}, "
          "session preserved for auto-cleanup)",
          conn_id, tab_id);
    });
  } else {
    LogSession("Session disconnected [{}] (no tab to close)", conn_id);
  }
}

}  // namespace plexor::extension
