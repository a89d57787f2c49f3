// Corbith's control server: JSON-RPC 2.0 over the control pipe, one JSON
// object per line. Any number of clients; each client's requests run
// strictly one after another on that client's own thread, so a slow request
// holds up only the requests queued behind it. Every failure becomes an
// error answer; a request line over the size cap ends its connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/log_throttle.h"
#include "corbith/internal/jsonrpc/pipe.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/types/records.h"
#include "corbith/internal/vm/manager.h"

namespace corbith::internal::jsonrpc {

inline constexpr size_t kMaxRequestLine = 16u << 20;

class Server;
using Option = std::function<void(Server&)>;

// Reported by getVersion; each applies only when greater than 0.
Option WithProtocolVersion(int64_t version);
Option WithBootstrapContractVersion(int64_t version);
// Reported by getVersion when not empty.
Option WithLogFile(std::string path);
// For tests: the manager to serve instead of a fresh one, how the pipe is
// opened, and the pause after a run of failed accepts.
Option WithVMManager(std::shared_ptr<vm::VirtualMachineManager> manager);
using ListenerFactory =
    std::function<base::Result<std::unique_ptr<PipeListener>>(
        const std::string&)>;
Option WithListenerFactory(ListenerFactory factory);
Option WithAcceptPause(std::chrono::milliseconds pause);

class Server {
 public:
  // An empty pipe path means the default pipe.
  Server(std::string pipe_path, const std::vector<Option>& options = {});
  // Stops and waits for every thread the server started.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the pipe and starts accepting; fails when the pipe cannot be
  // opened (for example because another server holds it).
  base::Status Start();
  // Closes every connection and the pipe. Requests in progress finish, but
  // their answers are lost.
  void Stop();

  // One request line (without its line feed) to one answer line (without
  // its line feed).
  std::string processMessage(std::string_view line);
  // Runs the method named by the request.
  base::Result<base::Json> dispatchMethod(const types::JSONRPCRequest& req);

  const std::string& pipePath() const { return pipe_path_; }
  vm::VirtualMachineManager& vmManager() { return *vm_manager_; }

 private:
  friend Option WithProtocolVersion(int64_t);
  friend Option WithBootstrapContractVersion(int64_t);
  friend Option WithLogFile(std::string);
  friend Option WithVMManager(std::shared_ptr<vm::VirtualMachineManager>);
  friend Option WithListenerFactory(ListenerFactory);
  friend Option WithAcceptPause(std::chrono::milliseconds);

  struct Connection {
    std::unique_ptr<PipeConnection> pipe;
    std::jthread thread;
  };

  void acceptConnections(std::shared_ptr<PipeListener> listener);
  void handleConnection(std::shared_ptr<Connection> conn);
  void serveLines(PipeConnection& pipe);
  void writeJSON(PipeConnection& pipe, std::string line);

  friend struct Methods;  // the method table

  std::mutex mu_;  // guards running_, listener_
  std::shared_ptr<vm::VirtualMachineManager> vm_manager_;
  std::string pipe_path_;
  std::shared_ptr<PipeListener> listener_;
  bool running_ = false;
  std::mutex conn_mu_;  // guards connections_, last_ended_
  // Those whose threads run; each leaves it when it ends.
  std::map<Connection*, std::shared_ptr<Connection>> connections_;
  // The connection that last left the set, its thread on its way out: the
  // next one to end joins it, so at most one such thread is ever left.
  std::shared_ptr<Connection> last_ended_;
  int64_t protocol_version_ = 2;
  int64_t bootstrap_contract_version_ = 1;
  std::string log_file_;
  logger::Logger logger_{"JSONRPCServer"};
  // Clients refused for want of a thread: one line a while, with a count.
  base::LogThrottle refusals_;

  ListenerFactory listener_factory_;
  std::chrono::milliseconds accept_pause_{1000};
  std::mutex pause_mu_;
  std::condition_variable pause_cv_;
  std::atomic<bool> stopped_{false};  // wakes the pause early
  std::jthread accept_thread_;
};

std::unique_ptr<Server> NewServer(std::string pipe_path,
                                  const std::vector<Option>& options = {});

}  // namespace corbith::internal::jsonrpc
