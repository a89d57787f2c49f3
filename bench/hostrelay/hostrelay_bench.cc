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
//   hostrelay_bench stalled RELAY CONNS
//                                      CONNS guest connections through the
//                                      relay listening at RELAY to a
//                                      destination of its own; both ends
//                                      write and nobody reads: what the
//                                      kernel holds on the relay's sockets
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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

int dial(uint16_t port, uint32_t source = 0, void (*prepare)(int) = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (prepare) prepare(fd);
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

// First byte 'S': sink until the end, answer the count; 'E': echo it;
// 'D' and a count (8 bytes): send that many bytes, then close.
void serveOne(int fd) {
  char c;
  if (::read(fd, &c, 1) == 1) {
    if (c == 'E') {
      (void)!::write(fd, &c, 1);
    } else if (c == 'D') {
      uint64_t left = 0;
      if (::recv(fd, &left, sizeof left, MSG_WAITALL) == sizeof left) {
        static const std::vector<char> chunk(1 << 18, 'y');
        while (left > 0) {
          size_t n = size_t(std::min<uint64_t>(chunk.size(), left));
          writeAll(fd, chunk.data(), n);
          left -= n;
        }
      }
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

// The same the other way: the destination sends `bytes` to the client.
double download(const Via& via, uint64_t bytes) {
  static std::vector<char> buf(1 << 18);
  auto start = Clock::now();
  int fd = dial(via.port, via.source);
  std::string head = via.head + 'D';
  head.append(reinterpret_cast<const char*>(&bytes), sizeof bytes);
  writeAll(fd, head.data(), head.size());
  uint64_t got = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
    got += uint64_t(n);
  if (got != bytes) die("short download");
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

// What ours is measured against: socat unless the run script names another
// host relay (BASELINE).
const char* otherName() {
  const char* n = std::getenv("HOSTRELAY_BENCH_OTHER");
  return n && *n ? n : "socat";
}

void summary(const char* what, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  std::printf("%s ratio (ours / %s): min %.2f median %.2f max %.2f\n", what,
              otherName(), ratios.front(), ratios[ratios.size() / 2],
              ratios.back());
}

void figures(const char* what, const char* unit, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%s: min %.0f median %.0f max %.0f %s\n", what, v.front(),
              v[v.size() / 2], v.back(), unit);
}

int drive(uint16_t ours, uint16_t socat, uint16_t target_port, int rounds,
          uint64_t mib, int conns, bool quivel) {
  const std::string head = {
      char(127), 0, 0, 1, char(target_port >> 8), char(target_port & 0xff)};
  // Another host relay (a previous build's) takes the header too.
  const bool other_relay = std::getenv("HOSTRELAY_BENCH_OTHER") != nullptr;
  Via via[2] = {{socat, other_relay ? head : ""}, {ours, head}};
  if (quivel) via[1] = {target_port, "", kQuivelSource};
  std::vector<double> tput, down, rate;
  std::vector<double> abs[2][3];  // [other, ours][up, down, connections]
  const char* other = otherName();
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first.
    bool ours_first = r % 2 == 0;
    double t[2], d[2], c[2];
    for (int k = 0; k < 2; ++k) {
      bool o = (k == 0) == ours_first;
      t[o] = throughput(via[o], mib << 20);
      d[o] = download(via[o], mib << 20);
      c[o] = connectionRate(via[o], conns);
      abs[o][0].push_back(t[o]);
      abs[o][1].push_back(d[o]);
      abs[o][2].push_back(c[o]);
    }
    std::printf(
        "round %d: to the destination ours %.0f MiB/s %s %.0f MiB/s; from it "
        "ours %.0f MiB/s %s %.0f MiB/s; connections ours %.0f/s %s %.0f/s\n",
        r + 1, t[1], other, t[0], d[1], other, d[0], c[1], other, c[0]);
    std::fflush(stdout);
    tput.push_back(t[1] / t[0]);
    down.push_back(d[1] / d[0]);
    rate.push_back(c[1] / c[0]);
  }
  for (int o : {1, 0}) {
    std::string who = o ? "ours" : other;
    figures((who + " to the destination").c_str(), "MiB/s", abs[o][0]);
    figures((who + " from the destination").c_str(), "MiB/s", abs[o][1]);
    figures((who + " connections").c_str(), "/s", abs[o][2]);
  }
  summary("throughput to the destination", tput);
  summary("throughput from the destination", down);
  summary("connection rate", rate);
  return 0;
}

// Bytes queued (unacknowledged or unread) on the established IPv4 TCP
// connections that `pick` chooses by local and remote port, and how many.
template <typename Pick>
std::pair<uint64_t, int> queued(Pick pick) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  uint64_t bytes = 0;
  int sockets = 0;
  while (std::getline(in, line)) {
    unsigned lport = 0, rport = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%x %x %lx:%lx", &lport,
                    &rport, &state, &tx, &rx) == 5 &&
        state == 1 && pick(uint16_t(lport), uint16_t(rport))) {
      bytes += tx + rx;
      ++sockets;
    }
  }
  return {bytes, sockets};
}

// The host's TCP memory in MiB (/proc/net/sockstat counts pages).
double tcpMemoryMiB() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find(" mem ");
    if (line.rfind("TCP:", 0) == 0 && at != std::string::npos)
      return std::stod(line.substr(at + 5)) * double(::sysconf(_SC_PAGESIZE)) /
             1048576.0;
  }
  return -1;
}

// Writes to `fd` until it takes no more; the bytes written.
uint64_t flood(int fd) {
  static const std::vector<char> chunk(1 << 16, 'f');
  uint64_t sent = 0;
  ssize_t n;
  while ((n = ::send(fd, chunk.data(), chunk.size(),
                     MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
    sent += uint64_t(n);
  return sent;
}

// The bench's own ends of a stalled connection hold little, so that what
// the host's TCP memory shows is mostly the relay's.
void smallBuffers(int fd) {
  const int size = 32 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int stalled(uint16_t relay_port, int conns) {
  const double before = tcpMemoryMiB();
  int l = listenOn(0);
  smallBuffers(l);  // the connections it accepts inherit them
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t dest_port = ntohs(sa.sin_port);
  const std::string head = {
      char(127), 0, 0, 1, char(dest_port >> 8), char(dest_port & 0xff)};
  std::vector<int> guests, dests;
  for (int i = 0; i < conns; ++i) {
    int g = dial(relay_port, 0, smallBuffers);
    writeAll(g, head.data(), head.size());
    guests.push_back(g);
  }
  // The relay dials those it takes on; the others it closes.
  for (auto end = Clock::now() + 10s;
       int(dests.size()) < conns && Clock::now() < end;) {
    pollfd p{l, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int d = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (d >= 0) dests.push_back(d);
  }
  auto relays = [&] {
    return queued([&](uint16_t local, uint16_t remote) {
      return local == relay_port || remote == dest_port;
    });
  };
  uint64_t last = 0;
  for (int quiet = 0, round = 0; quiet < 20 && round < 3000; ++round) {
    uint64_t moved = 0;
    for (int fd : guests) moved += flood(fd);
    for (int fd : dests) moved += flood(fd);
    uint64_t now = relays().first;
    quiet = moved == 0 && now == last ? quiet + 1 : 0;
    last = now;
    std::this_thread::sleep_for(10ms);
  }
  auto [bytes, sockets] = relays();
  std::printf(
      "%d guest connections, %zu relayed: the relay's %d sockets hold %.1f "
      "MiB queued (%.0f KiB a relayed connection); host TCP memory %.0f MiB "
      "(%.0f before)\n",
      conns, dests.size(), sockets, double(bytes) / 1048576.0,
      dests.empty() ? 0.0 : double(bytes) / 1024.0 / double(dests.size()),
      tcpMemoryMiB(), before);
  for (int fd : guests) ::close(fd);
  for (int fd : dests) ::close(fd);
  ::close(l);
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
  if (a.size() == 3 && a[0] == "stalled")
    return stalled(uint16_t(std::stoi(a[1])), std::stoi(a[2]));
  std::fprintf(stderr, "usage: see the comment at the top of %s\n", __FILE__);
  return 2;
}
