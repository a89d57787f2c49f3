// The DNS proxy of one VM: answers the guest forwarder's framed queries on
// the service of vsock port 1034 with the host's own resolver. Answers are
// built here from the lookup results (TTL 60); the guest's packets are never
// passed on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/net/socket.h"
#include "corbith/internal/descriptors/budget.h"
#include "corbith/internal/dnsproxy/resolver.h"
#include "corbith/internal/logger/logger.h"

namespace corbith::internal::dnsproxy {

inline constexpr uint32_t kDnsVsockPort = 1034;
inline constexpr char kDnsServiceId[] = "0000040a-facb-11e6-bd58-64006a7986d3";

using Bytes = std::vector<uint8_t>;

// The answer to one query (always present) and the lookup's error, if any.
struct Resolved {
  Bytes answer;
  std::optional<base::Error> err;
};
// On a loop of its own on the calling thread.
Resolved Resolve(Resolver& resolver, std::span<const uint8_t> query);
// "4.3.2.1.in-addr.arpa" gives "1.2.3.4"; anything else gives "".
std::string IpFromArpa(std::string_view name);
// An answer of `rcode` with the query's question, or a bare 12-byte header
// when the query has no readable question.
Bytes BuildErrorResponse(std::span<const uint8_t> query, uint8_t rcode);

// Serves every connection on one event loop on one thread; a lookup waits
// for the DNS servers on that loop and holds no thread. At most
// kMaxConnections are open at once (each has at most one query being
// answered, so as many lookups at most), and no more than the process's
// descriptor budget gives the proxies of all VMs; further ones are closed at
// once.
class Server {
 public:
  static constexpr int kMaxConnections = 512;

  // `vsock` says where the VM's vsock ports are; the resolver defaults to
  // the host's system resolver.
  Server(logger::Logger logger, std::string vm_guid, base::net::VsockMap vsock,
         std::shared_ptr<Resolver> resolver = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The descriptor budget its connections count against, before Start (the
  // process's by default).
  void SetBudget(std::shared_ptr<descriptors::Budget> budget) {
    budget_ = std::move(budget);
  }

  base::Status Start();
  // Stops listening and closes every open connection.
  void Stop();

  // The listening port (the mapped TCP port or 1034).
  uint32_t port() const { return port_; }
  // Connections open now.
  int connections() const { return open_.load(); }

 private:
  struct Loop;  // the Asio side, kept out of this header

  logger::Logger logger_;
  std::string vm_guid_;
  base::net::VsockMap vsock_;
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<descriptors::Budget> budget_;
  uint32_t port_ = 0;
  std::atomic<int> open_{0};
  std::unique_ptr<Loop> loop_;
  std::jthread thread_;
};

}  // namespace corbith::internal::dnsproxy
