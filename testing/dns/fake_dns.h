// Test doubles of DNS servers on loopback: a resolver over UDP (a public
// resolver, or the upstream of the host's system resolver) and a server of
// length-prefixed DNS messages over TCP (the host's DNS proxy as the guest
// reaches it through the vsock map). Each answers with a handler and counts
// what it received.
//
//   FakeDnsUdp resolver([](const Bytes& q) { return AnswerA(q, {1,2,3,4}); });
//   ... query 127.0.0.1:resolver.port() ...
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/net/socket.h"
#include "base/task_group.h"

namespace testing_support::dns {

using Bytes = std::vector<uint8_t>;
// The answer to one query; nullopt sends nothing (UDP) or closes the
// connection (TCP).
using Handler = std::function<std::optional<Bytes>(const Bytes& query)>;

class FakeDnsUdp {
 public:
  // Listens on 127.0.0.1:port (0: a free port).
  explicit FakeDnsUdp(Handler handler, uint16_t port = 0);
  ~FakeDnsUdp();
  uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:port"
  int queries() const { return queries_.load(); }

 private:
  Handler handler_;
  base::Fd fd_;
  uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  base::CancelFunc cancel_;
  std::jthread thread_;
};

// Serves every connection on one event loop (no thread per connection).
class FakeDnsStream {
 public:
  explicit FakeDnsStream(Handler handler, uint16_t port = 0);
  ~FakeDnsStream();
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  int queries() const { return queries_.load(); }
  // Answers are held back this long first.
  void SetDelay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }

 private:
  struct Loop;
  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket conn);

  Handler handler_;
  std::unique_ptr<Loop> loop_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0}, queries_{0};
  std::atomic<int64_t> delay_ms_{0};
  std::jthread thread_;
};

// An answer to `query`: its ID, RD and question, QR and RA set, and one A
// record per address (TTL 60).
Bytes AnswerA(const Bytes& query,
              const std::vector<std::array<uint8_t, 4>>& addrs,
              uint8_t rcode = 0);
// A query for `name` of `type`, RD set.
Bytes Query(uint16_t id, const std::string& name, uint16_t type);

}  // namespace testing_support::dns
