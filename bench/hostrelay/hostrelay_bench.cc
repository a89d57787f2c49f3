// The guest's TCP road through the host relay against socat relaying the
// same loopback connections, in one run (bench/hostrelay/run starts the
// three processes on their own cores). Modes:
//   hostrelay_bench --free-port        prints a free loopback port
//   hostrelay_bench relay MIN MAX      the host relay on the loopback vsock
//                                      map (KESTOV_VSOCK_TCP_BASE), until
//                                      standard input ends
//   hostrelay_bench target PORT        the destination: sinks a stream and
//                                      answers its byte count, or echoes one
//                                      byte and closes
//   hostrelay_bench drive OURS SOCAT TARGET ROUNDS MIB CONNS [quivel]
//                                      alternating rounds of throughput
//                                      (MIB per stream) and connection rate
//                                      (CONNS one-byte exchanges) through
//                                      each relay; with "quivel" ours is
//                                      the guest's road: connections to
//                                      TARGET from 127.0.0.5, which the
//                                      packet filter sends to Quivel
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/net/socket.h"
#include "corbith/internal/hostrelay/host_relay.h"
#include "corbith/internal/logger/logger.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "hostrelay_bench: %s: %s\n", what.c_str(),
               std::strerror(errno));
  std::exit(1);
}

int listenOn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 4096) != 0)
    die("listen");
  return fd;
}

// The source address of the connections that go through Quivel.
constexpr uint32_t kQuivelSource = 0x7f000005;  // 127.0.0.5

int dial(uint16_t port, uint32_t source = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source != 0) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
      die("bind");
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    die("connect");
  return fd;
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) die("write");
    p += w;
    n -= size_t(w);
  }
}

// First byte 'S': sink until the end, answer the count; 'E': echo it.
void serveOne(int fd) {
  char c;
  if (::read(fd, &c, 1) == 1) {
    if (c == 'E') {
      (void)!::write(fd, &c, 1);
    } else {
      std::vector<char> buf(1 << 18);
      uint64_t total = 1;
      ssize_t n;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += uint64_t(n);
      writeAll(fd, reinterpret_cast<char*>(&total), sizeof total);
    }
  }
  ::close(fd);
}

int target(uint16_t port) {
  int l = listenOn(port);
  while (true) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread(serveOne, c).detach();
  }
}

int relay(uint16_t min, uint16_t max) {
  corbith::internal::logger::InitWithFile("/dev/null");
  auto r = corbith::internal::hostrelay::VMHostRelay::New("bench", {min, max});
  if (auto s = r->Start(); !s) {
    std::fprintf(stderr, "relay: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// Where a client of one side connects: the relay with its header for
// 127.0.0.1:TARGET, socat, or TARGET itself through Quivel.
struct Via {
  uint16_t port;
  std::string head;
  uint32_t source = 0;
};

double throughput(const Via& via, uint64_t bytes) {
  static std::vector<char> chunk(1 << 18, 'x');
  auto start = Clock::now();
  int fd = dial(via.port, via.source);
  std::string head = via.head;
  head += 'S';
  writeAll(fd, head.data(), head.size());
  for (uint64_t sent = 1; sent < bytes;) {
    size_t n = size_t(std::min<uint64_t>(chunk.size(), bytes - sent));
    writeAll(fd, chunk.data(), n);
    sent += n;
  }
  ::shutdown(fd, SHUT_WR);
  uint64_t got = 0;
  if (::read(fd, &got, sizeof got) != sizeof got || got != bytes)
    die("short stream");
  ::close(fd);
  return double(bytes) / 1048576.0 /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// One-byte exchanges on fresh connections, from 4 clients at once.
double connectionRate(const Via& via, int conns) {
  std::string head = via.head + 'E';
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, n = conns / 4] {
      for (int i = 0; i < n; ++i) {
        int fd = dial(via.port, via.source);
        writeAll(fd, head.data(), head.size());
        char c;
        if (::read(fd, &c, 1) != 1) die("no echo");
        ::close(fd);
      }
    });
  for (auto& c : clients) c.join();
  return (conns / 4 * 4) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

void summary(const char* what, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("%s ratio (ours / socat): min %.2f median %.2f max %.2f\n", what,
              ratios.front(), ratios[ratios.size() / 2], ratios.back());
}

int drive(uint16_t ours, uint16_t socat, uint16_t target_port, int rounds,
          uint64_t mib, int conns, bool quivel) {
  Via via[2] = {
      {socat, ""},
      {ours,
       {char(127), 0, 0, 1, char(target_port >> 8), char(target_port & 0xff)}}};
  if (quivel) via[1] = {target_port, "", kQuivelSource};
  std::vector<double> tput, rate;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first.
    bool ours_first = r % 2 == 0;
    double t[2], c[2];
    for (int k = 0; k < 2; ++k) {
      bool o = (k == 0) == ours_first;
      t[o] = throughput(via[o], mib << 20);
      c[o] = connectionRate(via[o], conns);
    }
    std::printf(
        "round %d: throughput ours %.0f MiB/s socat %.0f MiB/s; "
        "connections ours %.0f/s socat %.0f/s\n",
        r + 1, t[1], t[0], c[1], c[0]);
    std::fflush(stdout);
    tput.push_back(t[1] / t[0]);
    rate.push_back(c[1] / c[0]);
  }
  summary("throughput", tput);
  summary("connection rate", rate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 1 && a[0] == "--free-port") {
    int fd = listenOn(0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::printf("%d\n", ntohs(sa.sin_port));
    return 0;
  }
  if (a.size() == 3 && a[0] == "relay")
    return relay(uint16_t(std::stoi(a[1])), uint16_t(std::stoi(a[2])));
  if (a.size() == 2 && a[0] == "target")
    return target(uint16_t(std::stoi(a[1])));
  if ((a.size() == 7 || (a.size() == 8 && a[7] == "quivel")) && a[0] == "drive")
    return drive(uint16_t(std::stoi(a[1])), uint16_t(std::stoi(a[2])),
                 uint16_t(std::stoi(a[3])), std::stoi(a[4]),
                 uint64_t(std::stoull(a[5])), std::stoi(a[6]), a.size() == 8);
  std::fprintf(stderr, "usage: see the comment at the top of %s\n", __FILE__);
  return 2;
}
