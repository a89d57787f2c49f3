// The host end of the control link to the guest daemon: JSON-RPC 2.0 lines
// over one stream, responses matched to waiting callers by request id, a
// heartbeat that tears a dead link down, and reconnects on its own.
//
// Locking: mu_ guards the connection fields, pending_mu_ the pending table;
// the two are never held together, and no dial, write, wait or handler runs
// under either.
//
// Handlers run on the client's own tasks, which the destructor joins: a
// handler must not drop the last reference to its client on that task
// (hand such work to a task of the owner).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json/json.h"
#include "base/task_group.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/types/records.h"

namespace base::net {
class LineConn;
}

namespace corbith::internal::vmsocket {

using ConnectionState = int;
inline constexpr ConnectionState kStateDisconnected = 0;
inline constexpr ConnectionState kStateConnected = 1;

using ConnectionStateHandler = std::function<void(ConnectionState)>;
using ReconnectFailedHandler = std::function<void(const base::Error&)>;
// Opens one new stream to the daemon. The context is that of the Connect
// that asks; the creator's function may end sooner on its own grounds.
using DialFunc = std::function<base::Result<base::Fd>(const base::Context&)>;

// The guest's answer to getInitStatus.
struct InitStatus {
  bool Complete = false;
  std::string Status;  // "init_status"
  bool TamsenExists = false;
  bool AgentExists = false;  // omitted when false
};

// Timings of the link; the defaults are the service's own. Tests shorten them.
struct DaemonClientOptions {
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds heartbeat_interval{5000};
  int heartbeat_threshold = 3;
  std::chrono::milliseconds retry_wait{1000};
  std::chrono::milliseconds reconnect_limit{60000};
  size_t max_line = 10 << 20;
};

// The eight signal names the client lets through.
bool IsAllowedSignal(std::string_view name);

class DaemonClient {
 public:
  explicit DaemonClient(DialFunc dial, DaemonClientOptions options = {});
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  // Set or (with null) remove a handler. Handlers run on the client's own
  // tasks, one call at a time; once a setter returns, the handler it replaced
  // is neither running nor called again, so what it captured may go. A
  // handler must not set handlers itself.
  void OnConnectionStateChanged(ConnectionStateHandler handler);
  void OnReconnectFailed(ReconnectFailedHandler handler);

  // Dials until one attempt succeeds or `ctx` ends ("connect cancelled: ...").
  // With `shortage_dials` > 0, that many dials in a row failed for a
  // shortage of descriptors or memory end it too, with the last one's error
  // (of kind kResourceShortage): the caller decides whether to wait it out.
  base::Status Connect(const base::Context& ctx, int shortage_dials = 0);
  // Refuses automatic reconnects from now on and tears the link down.
  void Disconnect();
  // Tears the link down and connects again, whatever else is running.
  base::Status Reconnect(const base::Context& ctx);
  bool IsConnected();

  base::Result<types::SpawnResult> SpawnProcess(
      const std::string& path, const std::vector<std::string>& args,
      const std::string& session_id, const std::vector<std::string>& env,
      const std::string& home_dir,
      const std::vector<types::MountPathItem>& mount_paths);
  base::Result<types::ExecutionResult> ExecuteInVM(
      const std::string& vm_id, std::string task_id, const std::string& code,
      std::string language, int64_t timeout_ms, const std::string& cwd,
      const std::map<std::string, std::string>& env,
      const std::vector<std::string>& args);
  base::Status KillProcess(uint32_t pid, std::string signal);
  base::Status MountDirectory(
      uint32_t pid, const std::string& home_dir,
      const std::vector<types::MountPathItem>& mount_paths);
  bool SendPing();
  base::Result<InitStatus> GetInitStatus();
  // Polls getInitStatus every `interval` until it says complete; a zero
  // timeout means 180 s and a zero interval 2 s.
  base::Result<InitStatus> WaitForInitComplete(
      const base::Context& ctx, std::chrono::milliseconds timeout,
      std::chrono::milliseconds interval);

 private:
  struct Response {
    std::string raw_result;  // empty when absent
    bool has_error = false;
    int64_t code = 0;
    std::string message;
  };
  using Slot = std::shared_ptr<base::Channel<Response>>;
  // One connection's stop signal.
  struct Stop {
    base::Context ctx;
    base::CancelFunc cancel;
  };

  // The raw result of `method`, or the failure of the request.
  base::Result<std::string> sendRequest(const std::string& method,
                                        const std::string& raw_params,
                                        const std::string& id);
  void handleNewConnection(base::Fd fd);
  void readerLoop(std::shared_ptr<base::net::LineConn> conn,
                  std::shared_ptr<Stop> stop);
  void heartbeatLoop(std::shared_ptr<Stop> stop);
  void teardown(bool report);
  void triggerReconnect(const std::string& reason);
  void emitState(ConnectionState state);
  // Runs `fn` as a task of the client; without a thread for it, says what
  // was dropped (unless the client is closing).
  void spawn(std::string_view what,
             std::function<void(const base::Context&)> fn);
  void closePending();

  const logger::Logger logger_;
  const DialFunc dial_;
  const DaemonClientOptions options_;

  std::mutex mu_;
  std::shared_ptr<base::net::LineConn> conn_;
  bool connected_ = false;
  int heartbeat_fails_ = 0;
  std::shared_ptr<Stop> stop_;
  bool reconnecting_ = false;
  bool closed_ = false;

  // Held while a handler runs.
  std::mutex handler_mu_;
  ConnectionStateHandler on_state_changed_;
  ReconnectFailedHandler on_reconnect_failed_;

  std::mutex pending_mu_;
  std::map<std::string, Slot> pending_;

  // Last member: its destructor joins the tasks before the fields go.
  base::TaskGroup tasks_;
};

}  // namespace corbith::internal::vmsocket
