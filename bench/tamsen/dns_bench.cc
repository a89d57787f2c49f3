// Guest DNS queries per second through the whole path: a UDP client of the
// guest forwarder, a fresh connection per query over the loopback vsock map
// to the host's DNS proxy, an answer built there from a resolver that knows
// every name (so the figure is the path's, not the network's).
//
// Usage: tamsen_dns_bench [queries per client] [clients] (default 5000, 1)
//
//        tamsen_dns_bench serve UPSTREAM (IPv4:port)
// runs the same path with the host's system resolver asking UPSTREAM,
// prints the forwarder's port and serves until standard input ends; this is
// what bench/dns/run measures beside dnsmasq.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "corbith/internal/dnsproxy/server.h"
#include "tamsen/internal/dnsfwd/forwarder.h"
#include "tamsen/internal/logger/logger.h"
#include "testing/dns/fake_dns.h"
#include "testing/process/process.h"

namespace {

using namespace corbith::internal;
using dnsproxy::Lookup;
using namespace std::chrono_literals;

class Fixed : public dnsproxy::Resolver {
 public:
  Lookup<std::vector<std::string>> LookupAddr(const base::Context&,
                                              const std::string&) override {
    co_return std::vector<std::string>{"host.example"};
  }
  Lookup<std::string> LookupCNAME(const base::Context&,
                                  const std::string&) override {
    co_return std::string();
  }
  Lookup<std::vector<std::vector<uint8_t>>> LookupIP(
      const base::Context&, const std::string&, const std::string&) override {
    co_return std::vector<std::vector<uint8_t>>{{10, 0, 0, 1}, {10, 0, 0, 2}};
  }
  Lookup<std::vector<dnsproxy::MX>> LookupMX(const base::Context&,
                                             const std::string&) override {
    co_return std::vector<dnsproxy::MX>{};
  }
  Lookup<std::vector<std::string>> LookupNS(const base::Context&,
                                            const std::string&) override {
    co_return std::vector<std::string>{};
  }
  Lookup<std::vector<std::string>> LookupTXT(const base::Context&,
                                             const std::string&) override {
    co_return std::vector<std::string>{};
  }
};

// Sends `n` queries one after another; returns how many were answered.
int Client(uint16_t port, int n, int id) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  std::vector<uint8_t> buf(4096);
  int answered = 0;
  for (int i = 0; i < n; ++i) {
    auto q = testing_support::dns::Query(static_cast<uint16_t>(id * 7919 + i),
                                         "bench.example.", 1);
    if (::send(fd, q.data(), q.size(), 0) < 0) continue;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1 && ::recv(fd, buf.data(), buf.size(), 0) > 12)
      ++answered;
  }
  ::close(fd);
  return answered;
}

int Serve(const std::string& upstream) {
  int host_port = testing_support::FreePort();
  base::net::VsockMap map{.tcp = true,
                          .tcp_base = static_cast<uint32_t>(host_port - 1034)};
  dnsproxy::Server proxy(
      logger::New("DNSProxy"), "bench", map,
      std::make_shared<dnsproxy::SystemResolver>(
          dnsproxy::SystemResolver::Options{.nameserver = upstream}));
  if (!proxy.Start()) return 1;
  tamsen::dnsfwd::Forwarder fwd(tamsen::dnsfwd::Options{
      .listen = "127.0.0.1:0", .fallbacks = {}, .vsock = map});
  if (!fwd.Start(base::Context::Background())) return 1;
  std::printf("%d\n", fwd.port());
  std::fflush(stdout);
  char c;
  while (std::fread(&c, 1, 1, stdin) == 1) {
  }
  fwd.Stop();
  proxy.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "serve") {
    tamsen::logger::SetLevel(tamsen::logger::Level::kWarn);
    return Serve(argv[2]);
  }
  int per_client = argc > 1 ? std::stoi(argv[1]) : 5000;
  int clients = argc > 2 ? std::stoi(argv[2]) : 1;
  tamsen::logger::SetLevel(tamsen::logger::Level::kWarn);

  int host_port = testing_support::FreePort();
  base::net::VsockMap map{.tcp = true,
                          .tcp_base = static_cast<uint32_t>(host_port - 1034)};
  dnsproxy::Server proxy(logger::New("DNSProxy"), "bench", map,
                         std::make_shared<Fixed>());
  if (!proxy.Start()) return 1;
  tamsen::dnsfwd::Forwarder fwd(tamsen::dnsfwd::Options{
      .listen = "127.0.0.1:0", .fallbacks = {}, .vsock = map});
  if (!fwd.Start(base::Context::Background())) return 1;

  std::atomic<int> answered{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::jthread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back(
        [&, c] { answered += Client(fwd.port(), per_client, c); });
  threads.clear();
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  std::printf(
      "%d clients x %d queries: %d answered in %.2f s, %.0f queries/s\n",
      clients, per_client, answered.load(), secs, answered.load() / secs);
  fwd.Stop();
  proxy.Stop();
  return answered.load() == clients * per_client ? 0 : 1;
}
