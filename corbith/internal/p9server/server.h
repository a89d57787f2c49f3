// One VM's 9P2000.L file server: it listens on the VM's 9P socket (vsock
// port 1564; with KESTOV_VSOCK_TCP_BASE=B on 127.0.0.1:(B+1564)) and serves
// every connection over the share registry on one event loop, at most
// CORBITH_9P_MAX_CONNECTIONS (default 64) at once within the process's
// descriptor budget, one request per connection at a time. Reads of bytes the
// host holds in memory are answered on the loop; other file work, which may
// wait on storage, runs on a fixed pool of kRequestThreads.
//
// The VM manager builds the registry, then New and Start; when the VM stops
// it calls Stop.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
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
#include "corbith/internal/p9server/session.h"

namespace corbith::internal::p9server {

// The guest's port of the 9P service (Hyper-V socket service
// 0000061c-facb-11e6-bd58-64006a7986d3).
inline constexpr uint32_t kNinePPort = 1564;
inline constexpr int kRequestThreads = 4;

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
  // Fids one connection may hold (CORBITH_9P_MAX_FIDS, default
  // kDefaultMaxFids), for connections made from now on; a request for one
  // more gets EMFILE, and a run of such refusals is logged once.
  void SetMaxFids(size_t n);

  // The listening address, for log lines and tests; empty when stopped.
  std::string Address() const;
  // Open connections (for tests and status).
  size_t ConnectionCount() const;

  const std::string& VMGUID() const { return vm_guid_; }
  std::shared_ptr<ShareRegistry> Registry() const { return registry_; }

 private:
  struct Loop;
  using Stream = boost::asio::generic::stream_protocol::socket;
  using Acceptor =
      boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>;
  boost::asio::awaitable<void> acceptLoop(Loop& loop);
  boost::asio::awaitable<void> serveConn(
      Loop& loop, uint64_t n, Stream sock,
      std::shared_ptr<descriptors::Budget> budget,
      descriptors::Budget::Place place);

  logger::Logger logger_;
  std::shared_ptr<ShareRegistry> registry_;
  std::string vm_guid_;

  mutable std::mutex mu_;
  std::shared_ptr<base::net::Listener> listener_;
  bool stopped_ = true;
  std::map<uint64_t, std::string> conns_;  // ids by number
  uint64_t next_conn_ = 0;
  size_t max_conns_;
  size_t max_fids_;
  // The process's descriptor budget, which holds the connections' sockets
  // and open files of every VM's server.
  std::shared_ptr<descriptors::Budget> budget_;
  bool refusing_ = false;  // refusing since the last connection closed
  std::unique_ptr<Loop> loop_;
};

inline std::unique_ptr<Server> New(logger::Logger log,
                                   std::shared_ptr<ShareRegistry> registry,
                                   std::string vm_guid) {
  return std::make_unique<Server>(std::move(log), std::move(registry),
                                  std::move(vm_guid));
}

}  // namespace corbith::internal::p9server
