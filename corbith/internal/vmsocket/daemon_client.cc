/*
 * Exchanges JSON-RPC lines with the daemon in the guest and keeps that link alive. Each new
 * connection gets a reader task, which hands responses to waiting callers by id, and a heartbeat
 * task; both end on the stop signal made for their connection. A caller waits on a one-slot
 * channel until the answer, a timeout or the end of the link. A lost link or too many failed pings
 * in a row start an automatic reconnect, one at a time. Connect opens the client for these, and
 * Disconnect and the destructor mark it closed.
 */
#include "corbith/internal/vmsocket/daemon_client.h"

#include <fmt/format.h>

#include <array>

#include "base/json/json.h"
#include "base/jsonrpc/jsonrpc.h"
#include "base/net/line_conn.h"
#include "base/net/socket.h"
#include "base/random.h"
#include "base/timefmt.h"

namespace corbith::internal::vmsocket {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 8> kAllowedSignals = {
    "SIGTERM", "SIGKILL", "SIGINT",  "SIGHUP",
    "SIGSTOP", "SIGCONT", "SIGUSR1", "SIGUSR2"};

std::string Dur(std::chrono::nanoseconds d) { return base::FormatDuration(d); }

std::string ErrText(const base::Error& e) { return e.message(); }

// The share path is sent only when there is one, so the daemon gets no key rather than an empty
// text.
base::Json MountItems(const std::vector<types::MountPathItem>& items) {
  base::Json out = base::Json::array();
  for (const auto& m : items) {
    base::Json j = {{"path", m.Path}, {"perm", m.Perm}};
    if (!m.SharePath.empty()) j["share_path"] = m.SharePath;
    out.push_back(std::move(j));
  }
  return out;
}

// The params' text; a text that is not UTF-8 cannot be written as JSON.
template <typename J>
base::Result<std::string> Marshal(const J& params) {
  try {
    return params.dump();
  } catch (const std::exception& e) {
    return base::Failf("failed to marshal request: {}", e.what());
  }
}

}  // namespace

// The match is exact: "sigterm", "TERM" and an empty name are all refused. KillProcess therefore
// puts in its default before it asks.
bool IsAllowedSignal(std::string_view name) {
  for (auto s : kAllowedSignals) {
    if (s == name) return true;
  }
  return false;
}

DaemonClient::DaemonClient(DialFunc dial, DaemonClientOptions options)
    : logger_(logger::New("vmsocket")),
      dial_(std::move(dial)),
      options_(options) {}

// The order matters: closed_ turns away reconnects not yet begun, teardown wakes the reader and
// waiting callers, and only then are the tasks stopped and awaited. They capture this, so none may
// outlive the members.
DaemonClient::~DaemonClient() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  teardown(false);
  tasks_.Stop();
  tasks_.Wait();
}

// Handlers are called under this same lock, so when a call from another thread returns, the old
// handler is neither running nor called again. An owner can pass an empty function before it goes
// away.
void DaemonClient::OnConnectionStateChanged(ConnectionStateHandler handler) {
  std::lock_guard lock(handler_mu_);
  on_state_changed_ = std::move(handler);
}

void DaemonClient::OnReconnectFailed(ReconnectFailedHandler handler) {
  std::lock_guard lock(handler_mu_);
  on_reconnect_failed_ = std::move(handler);
}

bool DaemonClient::IsConnected() {
  std::lock_guard lock(mu_);
  return connected_;
}

// Dials until a connection comes or ctx ends; there is no time limit of its own. Only shortages in
// a row count towards shortage_dials: with 3, the third in a row returns its error, while any
// other failure in between starts the count anew. With 0 the count never matches, as it is 1 at
// the first comparison, and shortages are retried like the rest.
base::Status DaemonClient::Connect(const base::Context& ctx,
                                   int shortage_dials) {
  {
    std::lock_guard lock(mu_);
    // Opens a client that Disconnect had closed; otherwise triggerReconnect would turn away each
    // later loss of the link.
    closed_ = false;
  }
  auto cancelled = [&] {
    return base::Fail(base::Wrap(*ctx.Err(), "connect cancelled"));
  };
  int short_in_a_row = 0;
  for (;;) {
    if (ctx.Done()) return cancelled();
    auto fd = dial_(ctx);
    if (fd) {
      handleNewConnection(std::move(*fd));
      logger_.Info("connected to VM daemon via HvSocket");
      return base::Ok();
    }
    if (!fd.error().Is(base::net::kResourceShortage)) {
      short_in_a_row = 0;
      logger_.Info("daemon not ready, retrying in {}: {}",
                   Dur(options_.retry_wait), ErrText(fd.error()));
    } else if (++short_in_a_row == shortage_dials) {
      return base::Fail(std::move(fd).error());
    } else {
      // Not the guest's doing: this process is short, which passes once
      // others let go.
      logger_.Warn("daemon dial short of resources, retrying in {}: {}",
                   Dur(options_.retry_wait), ErrText(fd.error()));
    }
    if (ctx.WaitFor(options_.retry_wait)) return cancelled();
  }
}

// closed_ is set before the link goes down, so a reconnect task that begins after this finds it
// and returns.
void DaemonClient::Disconnect() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  teardown(true);
}

// Runs on the caller's thread and lasts until a dial succeeds or ctx ends. Requests still waiting
// on the old link fail at once instead of running into their timeout.
base::Status DaemonClient::Reconnect(const base::Context& ctx) {
  teardown(true);
  return Connect(ctx);
}

void DaemonClient::handleNewConnection(base::Fd fd) {
  base::net::LineOptions lo;
  lo.max_line = options_.max_line;
  auto conn = std::make_shared<base::net::LineConn>(std::move(fd), lo);
  // Derived from the tasks' context, so the signal fires when either this link or the whole client
  // is stopped.
  auto [stop_ctx, cancel] = base::Context::WithCancel(tasks_.context());
  // Shared, because the two tasks keep using it after stop_ has moved on to a newer link. Its
  // address also tells the reader whether its link is still the current one.
  auto stop = std::make_shared<Stop>(Stop{stop_ctx, cancel});
  std::shared_ptr<base::net::LineConn> old_conn;
  std::shared_ptr<Stop> old_stop;
  {
    // Connection, stop signal and connected_ change under one lock, so sendRequest cannot pair the
    // connected flag with the previous connection.
    std::lock_guard lock(mu_);
    // A link still in place (a lost one, or a Connect racing another) is
    // replaced: its tasks end quietly.
    old_conn = std::exchange(conn_, conn);
    old_stop = std::exchange(stop_, stop);
    connected_ = true;
    heartbeat_fails_ = 0;
  }
  if (old_stop) old_stop->cancel();
  if (old_conn) old_conn->Close();
  emitState(kStateConnected);
  spawn("reader",
        [this, conn, stop](const base::Context&) { readerLoop(conn, stop); });
  spawn("heartbeat",
        [this, stop](const base::Context&) { heartbeatLoop(stop); });
}

// Reads lines until the link fails or is stopped. A stop ends it silently, since whoever gave it
// deals with the state and the waiting callers; a failure of the link itself is reported here and
// starts the reconnect.
void DaemonClient::readerLoop(std::shared_ptr<base::net::LineConn> conn,
                              std::shared_ptr<Stop> stop) {
  std::optional<base::Error> read_error;
  for (;;) {
    auto line = conn->ReadLine();
    if (!line) {
      read_error = line.error();
      break;
    }
    if (stop->ctx.Done()) return;
    if (line->empty()) continue;
    auto parsed = base::ParseJson(*line);
    Response resp;
    std::string id;
    std::optional<std::string> bad;
    if (!parsed) {
      bad = parsed.error().message();
    } else if (!parsed->is_object()) {
      bad = "response is not an object";
    } else {
      const base::Json& j = *parsed;
      // A missing or null id leaves id empty, which marks a notification below. Requests carry
      // text ids, so a number could not match one.
      if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) {
          bad = "id is not a string";
        } else {
          id = it->get<std::string>();
        }
      }
      // The result is kept as JSON text for the caller to parse: {"pid":7} stays as it is, and a
      // missing or null result leaves the text empty.
      if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
        resp.raw_result = it->dump();
      }
      // Skipped when the id was already bad, so the first complaint is the one logged. An error of
      // {"code":-5,"message":"x"} reaches the caller as "daemon error [-5]: x".
      if (auto it = j.find("error"); !bad && it != j.end() && !it->is_null()) {
        if (!it->is_object()) {
          bad = "error is not an object";
        } else {
          resp.has_error = true;
          auto code = it->find("code");
          auto msg = it->find("message");
          if (code != it->end() && !code->is_null()) {
            if (!code->is_number_integer()) {
              bad = "error code is not an integer";
            } else {
              resp.code = code->get<int64_t>();
            }
          }
          if (msg != it->end() && !msg->is_null()) {
            if (!msg->is_string()) {
              bad = "error message is not a string";
            } else {
              resp.message = msg->get<std::string>();
            }
          }
        }
      }
    }
    // A malformed line costs only itself and the link stays up. No slot is touched, so a caller
    // waiting for that answer goes on until its timeout.
    if (bad) {
      logger_.Info("failed to parse daemon response: {}", *bad);
      continue;
    }
    if (id.empty()) continue;  // a notification
    Slot slot;
    {
      // The entry leaves the map under the lock, so a slot is either answered here or closed by
      // closePending, not both. A late answer whose caller has given up finds no entry and is
      // dropped.
      std::lock_guard lock(pending_mu_);
      auto it = pending_.find(id);
      if (it != pending_.end()) {
        slot = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (slot) (void)slot->TrySend(std::move(resp));
  }
  if (stop->ctx.Done()) return;
  // "EOF" at a clean end names no error.
  std::string why = read_error->Is(base::kEof) ? "<nil>" : ErrText(*read_error);
  logger_.Info("daemon connection lost: {}", why);
  {
    std::lock_guard lock(mu_);
    // If a newer link has taken over, stop_ is no longer ours and its connected state must stay.
    if (stop_ == stop) connected_ = false;
  }
  closePending();
  emitState(kStateDisconnected);
  // Reconnecting can last as long as reconnect_limit, so it gets a task of its own and this reader
  // can end.
  spawn("reconnect", [this](const base::Context&) {
    triggerReconnect("reader: connection lost");
  });
}

// Waits one interval before the first ping and counts failures in a row. With a threshold of 3,
// fail, fail, success, fail leaves the count at 1. A ping to a silent daemon fails only after
// request_timeout, which adds to the time until a dead link is noticed.
void DaemonClient::heartbeatLoop(std::shared_ptr<Stop> stop) {
  for (;;) {
    if (stop->ctx.WaitFor(options_.heartbeat_interval)) return;
    bool ok = SendPing();
    // Checked again after the ping, because heartbeat_fails_ is shared with the next link: a ping
    // that failed because this one was torn down must not count against its successor.
    if (stop->ctx.Done()) return;
    if (ok) {
      std::lock_guard lock(mu_);
      heartbeat_fails_ = 0;
      continue;
    }
    int fails;
    {
      std::lock_guard lock(mu_);
      fails = ++heartbeat_fails_;
    }
    logger_.Info("heartbeat failed ({}/{})", fails,
                 options_.heartbeat_threshold);
    if (fails >= options_.heartbeat_threshold) {
      logger_.Info("heartbeat threshold exceeded, reconnecting");
      // This teardown reports the disconnect, as the one inside triggerReconnect is silent. It
      // also cancels this loop's stop signal, so the loop returns and the new link starts its own.
      spawn("reconnect", [this](const base::Context&) {
        teardown(true);
        triggerReconnect("heartbeat threshold exceeded");
      });
      return;
    }
  }
}

// The map is emptied under the lock and the slots are closed outside it, so woken callers do not
// meet a held lock. Each of them sees its slot closed and returns the connection error.
void DaemonClient::closePending() {
  std::map<std::string, Slot> pending;
  {
    std::lock_guard lock(pending_mu_);
    pending.swap(pending_);
  }
  for (auto& [id, slot] : pending) slot->Close();
}

// Can be repeated: the moved-out pointers are null the second time. Since connected_ is read and
// cleared under one lock, two calls at once report a single disconnect, and none if the reader had
// already cleared it.
void DaemonClient::teardown(bool report) {
  bool was_connected;
  std::shared_ptr<base::net::LineConn> conn;
  std::shared_ptr<Stop> stop;
  {
    std::lock_guard lock(mu_);
    was_connected = connected_;
    connected_ = false;
    conn = std::move(conn_);
    stop = std::move(stop_);
  }
  // The stop signal first: a reader whose read then fails knows it was us.
  if (stop) stop->cancel();
  if (conn) conn->Close();
  closePending();
  if (report && was_connected) {
    emitState(kStateDisconnected);
    logger_.Info("disconnected from VM daemon");
  }
}

// The closed_ and reconnecting_ checks share a lock with setting the flag, so of two losses
// noticed together, such as by reader and heartbeat, one dials and the other is skipped. After a
// failure nothing dials again by itself; the owner hears of it through the handler and may call
// Connect or Reconnect.
void DaemonClient::triggerReconnect(const std::string& reason) {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    if (reconnecting_) {
      lock.unlock();
      logger_.Info("auto-reconnect already in progress, skip: {}", reason);
      return;
    }
    reconnecting_ = true;
  }
  logger_.Info("auto-reconnect triggered: {}", reason);
  // The reader leaves its dead connection in conn_, so it is cleared away here. No report is asked
  // for, as both callers have dealt with that.
  teardown(false);
  // Connect would retry without end, so the limit is set here. As a child of the tasks' context it
  // also ends the dialling when the client is destroyed.
  auto [ctx, cancel] =
      base::Context::WithTimeout(tasks_.context(), options_.reconnect_limit);
  auto st = Connect(ctx);
  if (!st) {
    logger_.Info("auto-reconnect failed: {}", ErrText(st.error()));
    // The handler is looked up when its task runs, not now: one removed in
    // between is not called.
    spawn("reconnect-failed report",
          [this, err = st.error()](const base::Context&) {
            std::lock_guard lock(handler_mu_);
            if (on_reconnect_failed_) on_reconnect_failed_(err);
          });
  } else {
    logger_.Info("auto-reconnect succeeded");
  }
  cancel();
  std::lock_guard lock(mu_);
  reconnecting_ = false;
}

// The handler runs in its own task, so a slow one does not hold up the reader or a teardown. The
// lock held during the call lets handlers run one at a time.
void DaemonClient::emitState(ConnectionState state) {
  spawn("state report", [this, state](const base::Context&) {
    std::lock_guard lock(handler_mu_);
    if (on_state_changed_) on_state_changed_(state);
  });
}

// A refusal while the tasks are being stopped is expected and is not logged.
void DaemonClient::spawn(std::string_view what,
                         std::function<void(const base::Context&)> fn) {
  if (!tasks_.Go(std::move(fn)) && !tasks_.context().Done())
    logger_.Warn("{} task not run: no thread", what);
}

// Sends one request and blocks for its answer, returning the result as JSON text. An empty
// raw_params is passed by requests without parameters.
base::Result<std::string> DaemonClient::sendRequest(
    const std::string& method, const std::string& raw_params,
    const std::string& id) {
  std::shared_ptr<base::net::LineConn> conn;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the connection object alive through the write, even if a teardown drops it
    // meanwhile.
    if (connected_) conn = conn_;
  }
  if (!conn) return base::Fail("not connected to daemon");
  std::string line =
      base::jsonrpc::EncodeRequest(method, raw_params, base::Json(id).dump());
  // With room for one response, the reader can deliver before the wait below begins.
  auto slot = std::make_shared<base::Channel<Response>>(1);
  {
    // Registered before the write, or a fast answer could arrive before its slot and be dropped.
    std::lock_guard lock(pending_mu_);
    pending_[id] = slot;
  }
  auto drop = [&] {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(id);
    // An exec id comes from the caller's task id, so two requests can share "exec-t1" and the
    // later slot replaces the earlier. The one that gives up must not remove the other's entry.
    if (it != pending_.end() && it->second == slot) pending_.erase(it);
  };
  if (auto st = conn->WriteLine(line); !st) {
    drop();
    return base::Fail(base::Wrap(st.error(), "failed to write request"));
  }
  auto resp =
      slot->RecvFor(base::Context::Background(), options_.request_timeout);
  if (resp) {
    if (resp->has_error) {
      return base::Failf("daemon error [{}]: {}", resp->code, resp->message);
    }
    return std::move(resp->raw_result);
  }
  // No response means either a closed slot or a timeout. closePending has already taken a closed
  // slot out of the map; after a timeout the entry is still there and must be dropped, or it would
  // stay for good.
  if (slot->closed()) {
    return base::Fail("connection closed while waiting for response");
  }
  drop();
  return base::Failf("request timeout for {} (id={})", method, id);
}

// Environment and mounts are sent only when given, but args always, even as an empty list. An
// empty or null result is accepted and leaves PID at its initial value.
base::Result<types::SpawnResult> DaemonClient::SpawnProcess(
    const std::string& path, const std::vector<std::string>& args,
    const std::string& session_id, const std::vector<std::string>& env,
    const std::string& home_dir,
    const std::vector<types::MountPathItem>& mount_paths) {
  base::Json p = {{"path", path},
                  {"args", args},
                  {"session_id", session_id},
                  {"home_dir", home_dir}};
  if (!env.empty()) p["env"] = env;
  if (!mount_paths.empty()) p["mount_paths"] = MountItems(mount_paths);
  auto params = Marshal(p);
  if (!params)
    return base::Fail(base::Wrap(params.error(), "process_spawn failed"));
  auto raw = sendRequest("process_spawn", *params, "spawn-" + base::NewUUID());
  if (!raw) return base::Fail(base::Wrap(raw.error(), "process_spawn failed"));
  auto j = base::ParseJson(raw->empty() ? "null" : *raw);
  types::SpawnResult out;
  if (!j) {
    return base::Fail(base::Wrap(j.error(), "failed to parse spawn result"));
  }
  if (j->is_object()) {
    auto pid = j->find("pid");
    if (pid != j->end() && !pid->is_null()) {
      // Checked before the cast, which would wrap: 4294967295 passes, 4294967296 and -1 are
      // refused.
      if (!pid->is_number_unsigned() || pid->get<uint64_t>() > UINT32_MAX) {
        return base::Fail("failed to parse spawn result: pid is not a uint32");
      }
      out.PID = static_cast<uint32_t>(pid->get<uint64_t>());
    }
  } else if (!j->is_null()) {
    return base::Fail("failed to parse spawn result: not an object");
  }
  return out;
}

// Fills in a fresh task id, "javascript" and 30000 ms where the caller gave none. The timeout goes
// to the daemon as a parameter; the wait on this side is bounded by request_timeout.
base::Result<types::ExecutionResult> DaemonClient::ExecuteInVM(
    const std::string& vm_id, std::string task_id, const std::string& code,
    std::string language, int64_t timeout_ms, const std::string& cwd,
    const std::map<std::string, std::string>& env,
    const std::vector<std::string>& args) {
  if (task_id.empty()) task_id = base::NewUUID();
  if (language.empty()) language = "javascript";
  if (timeout_ms <= 0) timeout_ms = 30000;
  base::OrderedJson p = {{"vmId", vm_id},
                         {"taskId", task_id},
                         {"code", code},
                         {"language", language},
                         {"timeout", timeout_ms}};
  if (!cwd.empty()) p["cwd"] = cwd;
  if (!env.empty()) p["env"] = env;
  if (!args.empty()) p["args"] = args;
  auto start = Clock::now();
  auto params = Marshal(p);
  if (!params)
    return base::Fail(base::Wrap(params.error(), "executeInVM failed"));
  auto raw = sendRequest("executeInVM", *params, "exec-" + task_id);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "executeInVM failed"));
  auto j = base::ParseJson(raw->empty() ? "null" : *raw);
  if (!j) {
    return base::Fail(
        base::Wrap(j.error(), "failed to parse execution result"));
  }
  if (!j->is_object()) {
    return base::Fail("failed to parse execution result: not an object");
  }
  types::ExecutionResult out;
  // These fields are read leniently: one that is missing or of another type keeps its initial
  // value, and the call still succeeds.
  if (auto it = j->find("success"); it != j->end() && it->is_boolean()) {
    out.Success = it->get<bool>();
  }
  if (auto it = j->find("output"); it != j->end() && it->is_string()) {
    out.Output = it->get<std::string>();
  }
  if (auto it = j->find("error"); it != j->end() && it->is_string()) {
    out.Error = it->get<std::string>();
  }
  // Time for the whole exchange as seen from here, not the script alone, cut to whole
  // milliseconds: 12.9 ms gives 12.
  out.Duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                     Clock::now() - start)
                     .count();
  return out;
}

// The signal is checked before anything is sent, so a bad name fails even without a connection.
// Success means the daemon answered without an error; the result itself is not read.
base::Status DaemonClient::KillProcess(uint32_t pid, std::string signal) {
  if (signal.empty()) signal = "SIGTERM";
  if (!IsAllowedSignal(signal))
    return base::Failf("invalid signal: {}", signal);
  base::Json p = {{"pid", pid}, {"signal", signal}};
  auto params = Marshal(p);
  if (!params)
    return base::Fail(base::Wrap(params.error(), "process_kill failed"));
  auto raw = sendRequest("process_kill", *params, "kill-" + base::NewUUID());
  if (!raw) return base::Fail(base::Wrap(raw.error(), "process_kill failed"));
  return base::Ok();
}

// As with KillProcess, an answer without an error is the whole success test.
base::Status DaemonClient::MountDirectory(
    uint32_t pid, const std::string& home_dir,
    const std::vector<types::MountPathItem>& mount_paths) {
  base::Json p = {{"pid", pid}, {"home_dir", home_dir}};
  if (!mount_paths.empty()) p["mount_paths"] = MountItems(mount_paths);
  auto params = Marshal(p);
  if (!params) return base::Fail(base::Wrap(params.error(), "mount failed"));
  auto raw = sendRequest("mount", *params, "mount-" + base::NewUUID());
  if (!raw) return base::Fail(base::Wrap(raw.error(), "mount failed"));
  return base::Ok();
}

// False at once when not connected, after request_timeout when the daemon is silent, and also when
// it answers with an error.
bool DaemonClient::SendPing() {
  return sendRequest("heartbeat", "", "heartbeat-" + base::NewUUID())
      .has_value();
}

base::Result<InitStatus> DaemonClient::GetInitStatus() {
  auto raw = sendRequest("getInitStatus", "", "init-status-" + base::NewUUID());
  if (!raw) return base::Fail(base::Wrap(raw.error(), "getInitStatus failed"));
  auto j = base::ParseJson(raw->empty() ? "null" : *raw);
  if (!j) {
    return base::Fail(base::Wrap(j.error(), "failed to parse init status"));
  }
  InitStatus out;
  if (j->is_null()) return out;
  if (!j->is_object()) {
    return base::Fail("failed to parse init status: not an object");
  }
  // Returns false only for a wrong type; a missing or null field keeps its value. So
  // {"complete":true} is accepted alone, while {"complete":1} fails the whole status.
  auto take_bool = [&](const char* key, bool& field) -> bool {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    field = it->get<bool>();
    return true;
  };
  bool ok = take_bool("complete", out.Complete) &&
            take_bool("tamsen_exists", out.TamsenExists) &&
            take_bool("agent_exists", out.AgentExists);
  if (auto it = j->find("init_status");
      ok && it != j->end() && !it->is_null()) {
    if (!it->is_string()) {
      ok = false;
    } else {
      out.Status = it->get<std::string>();
    }
  }
  if (!ok) return base::Fail("failed to parse init status: wrong field type");
  return out;
}

// Polls until the guest reports completion. A missing link or a failed check is only logged, since
// a reconnect may mend it before the next round; ctx and the deadline end the wait.
base::Result<InitStatus> DaemonClient::WaitForInitComplete(
    const base::Context& ctx, std::chrono::milliseconds timeout,
    std::chrono::milliseconds interval) {
  using std::chrono::milliseconds;
  if (timeout <= milliseconds::zero()) timeout = milliseconds(180000);
  if (interval <= milliseconds::zero()) interval = milliseconds(2000);
  auto deadline = Clock::now() + timeout;
  logger_.Info("waiting for VM initialization (timeout={})", Dur(timeout));
  // The deadline is looked at only between rounds. With a timeout of 5 s, an interval of 2 s and
  // quick answers, checks run at 0, 2 and 4 s and the timeout is returned at about 6 s.
  while (Clock::now() < deadline) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (!IsConnected()) {
      logger_.Info("waitForInitComplete: not connected, waiting...");
    } else {
      auto st = GetInitStatus();
      if (!st) {
        logger_.Info("waitForInitComplete: check failed: {}",
                     ErrText(st.error()));
      } else if (st->Complete) {
        logger_.Info("VM initialization complete: tamsen={}, agent={}",
                     st->TamsenExists, st->AgentExists);
        return *st;
      } else {
        logger_.Info("waitForInitComplete: init_status={}", st->Status);
      }
    }
    if (ctx.WaitFor(interval)) return base::Fail(*ctx.Err());
  }
  return base::Failf("VM initialization timed out after {}", Dur(timeout));
}

}  // namespace corbith::internal::vmsocket
