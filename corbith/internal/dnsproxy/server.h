// The DNS proxy of one VM: answers the guest forwarder's framed queries on
// the service of vsock port 1034 with the host's own resolver. Answers are
// built here from the lookup results (TTL 60); the guest's packets are never
// passed on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/net/socket.h"
#include "base/task_group.h"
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
Resolved Resolve(Resolver& resolver, std::span<const uint8_t> query);
// "4.3.2.1.in-addr.arpa" gives "1.2.3.4"; anything else gives "".
std::string IpFromArpa(std::string_view name);
// An answer of `rcode` with the query's question, or a bare 12-byte header
// when the query has no readable question.
Bytes BuildErrorResponse(std::span<const uint8_t> query, uint8_t rcode);

class Server {
 public:
  // `vsock` says where the VM's vsock ports are; the resolver defaults to
  // the host's system resolver.
  Server(logger::Logger logger, std::string vm_guid, base::net::VsockMap vsock,
         std::shared_ptr<Resolver> resolver = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  base::Status Start();
  // Stops listening and closes every open connection.
  void Stop();

  // The listening port (the mapped TCP port or 1034).
  uint32_t port() const;

 private:
  void AcceptLoop();
  void Serve(const std::string& id, std::shared_ptr<base::Fd> conn);
  void HandleConn(const std::string& id, const base::Fd& conn);

  logger::Logger logger_;
  std::string vm_guid_;
  base::net::VsockMap vsock_;
  std::shared_ptr<Resolver> resolver_;

  std::mutex mu_;
  std::shared_ptr<base::net::Listener> listener_;
  bool stopped_ = false;
  std::map<std::string, std::shared_ptr<base::Fd>> conns_;
  uint32_t port_ = 0;

  std::jthread accept_;
  base::TaskGroup tasks_;
};

}  // namespace corbith::internal::dnsproxy
