// One VM's 9P2000.L file server: it listens on the VM's 9P socket (vsock
// port 1564; with KESTOV_VSOCK_TCP_BASE=B on 127.0.0.1:(B+1564)) and serves
// each connection on a thread of its own over the share registry, at most
// CORBITH_9P_MAX_CONNECTIONS (default 64) at once.
//
// The VM manager builds the registry, then New and Start; when the VM stops
// it calls Stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "base/net/socket.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/p9server/registry.h"

namespace corbith::internal::p9server {

// The guest's port of the 9P service (Hyper-V socket service
// 0000061c-facb-11e6-bd58-64006a7986d3).
inline constexpr uint32_t kNinePPort = 1564;
// Connections served at once unless CORBITH_9P_MAX_CONNECTIONS says
// otherwise; the guest mounts the tree over one or two.
inline constexpr size_t kDefaultMaxConnections = 64;

class Server {
 public:
  Server(logger::Logger log, std::shared_ptr<ShareRegistry> registry,
         std::string vm_guid);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the VM's 9P port and starts accepting.
  base::Status Start();
  // Serves on a listener made by the caller (tests, other transports).
  base::Status StartOn(std::unique_ptr<base::net::Listener> listener);
  // Ends the accept task and every connection; safe to call again.
  void Stop();
  // Connections served at once; one more is closed at once, and a run of
  // such refusals is logged once.
  void SetMaxConnections(size_t n);

  // The listening address, for log lines and tests; empty when stopped.
  std::string Address() const;
  // Open connections (for tests and status).
  size_t ConnectionCount() const;

  const std::string& VMGUID() const { return vm_guid_; }
  std::shared_ptr<ShareRegistry> Registry() const { return registry_; }

 private:
  struct ConnEntry {
    std::string id;
    std::shared_ptr<base::Fd> conn;
  };
  void acceptLoop(base::net::Listener* listener);
  void serveConn(uint64_t n, std::shared_ptr<base::Fd> conn);
  void reapThreads();

  logger::Logger logger_;
  std::shared_ptr<ShareRegistry> registry_;
  std::string vm_guid_;

  mutable std::mutex mu_;
  std::shared_ptr<base::net::Listener> listener_;
  bool stopped_ = true;
  std::map<uint64_t, ConnEntry> conns_;
  uint64_t next_conn_ = 0;
  size_t max_conns_;
  bool refusing_ = false;  // refusing since the last connection closed
  std::jthread accept_thread_;
  // Connection threads by number; `done_` lists those that have ended.
  std::mutex threads_mu_;
  std::map<uint64_t, std::jthread> threads_;
  std::vector<uint64_t> done_;
};

inline std::unique_ptr<Server> New(logger::Logger log,
                                   std::shared_ptr<ShareRegistry> registry,
                                   std::string vm_guid) {
  return std::make_unique<Server>(std::move(log), std::move(registry),
                                  std::move(vm_guid));
}

}  // namespace corbith::internal::p9server
