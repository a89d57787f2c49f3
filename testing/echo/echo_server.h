// A TCP echo server on 127.0.0.1, standing in for a stream service inside
// the VM (the guest's SSH server): every connection gets back what it sends
// until it ends. It counts connections so tests can see them close.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/net/socket.h"

namespace testing_support {

class EchoServer {
 public:
  // Listens on `port` (0: a free one).
  static base::Result<std::unique_ptr<EchoServer>> Start(uint16_t port = 0);
  ~EchoServer();

  uint16_t port() const { return port_; }
  // Connections accepted so far, and those that have ended.
  int Accepted() const { return accepted_; }
  int Ended() const { return ended_; }
  // Waits up to `timeout` until `n` connections have ended.
  bool WaitEnded(int n, std::chrono::milliseconds timeout) const;
  // Ends every open connection from the server side.
  void CloseAll();

 private:
  EchoServer() = default;
  void serve(std::shared_ptr<base::Fd> fd);

  std::unique_ptr<base::net::Listener> listener_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<base::Fd>> conns_;
  std::vector<std::jthread> threads_;
  std::jthread accept_;
};

}  // namespace testing_support
