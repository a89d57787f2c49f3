// The SSH debug bridge: a loopback TCP port whose every connection is joined
// to a new stream into the VM (the guest's SSH service on vsock port 22) and
// copied both ways, unchanged, until either side ends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/net/socket.h"
#include "base/task_group.h"
#include "corbith/internal/logger/logger.h"

namespace corbith::internal::sshproxy {

// The Hyper-V socket service of the guest's vsock port 22.
inline constexpr char kSSHServiceID[] = "00000016-facb-11e6-bd58-64006a7986d3";
inline constexpr uint32_t kSSHVsockPort = 22;

// Opens one new stream into the VM per call.
using DialFunc = std::function<base::Result<base::Fd>()>;

class bridge;

class SSHTCPToHvSocketProxy {
 public:
  SSHTCPToHvSocketProxy(logger::Logger logger, int tcp_port, DialFunc dial);
  // Stops and waits for every task of the proxy.
  ~SSHTCPToHvSocketProxy();
  SSHTCPToHvSocketProxy(const SSHTCPToHvSocketProxy&) = delete;
  SSHTCPToHvSocketProxy& operator=(const SSHTCPToHvSocketProxy&) = delete;

  // Listens on 127.0.0.1:TCPPort and starts accepting.
  base::Status Start();
  // Stops accepting and closes every bridge; safe to call again.
  void Stop();

  int TCPPort() const { return tcp_port_; }
  // Open bridges (for tests and status).
  size_t BridgeCount() const;

 private:
  void acceptLoop(std::shared_ptr<base::net::Listener> listener);
  void handleNewConnection(base::Fd tcp);

  logger::Logger logger_;
  int tcp_port_;
  DialFunc dial_;
  mutable std::mutex mu_;  // guards the three below
  std::shared_ptr<base::net::Listener> listener_;
  std::map<std::string, std::shared_ptr<bridge>> bridges_;
  bool stopped_ = false;
  // Last, so its tasks are joined before the rest goes.
  base::TaskGroup tasks_;
};

std::unique_ptr<SSHTCPToHvSocketProxy> NewSSHTCPToHvSocketProxy(
    logger::Logger logger, int tcp_port, DialFunc dial);

// The first port of [first, first + count) that can be bound on 127.0.0.1,
// probed and released again; none when every one is taken.
std::optional<int> FindAvailablePort(int first, int count);

}  // namespace corbith::internal::sshproxy
