#include "quivel/proxy.h"

#include <arpa/inet.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/net/socket.h"
#include "quivel/log.h"
#include "testing/main/eventually.h"
#include "testing/process/netns.h"
#include "testing/process/process.h"
#include "testing/process/two_way.h"

namespace quivel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Process;

// Inside a private network namespace every port is free, so the mapped
// vsock port of the host is fixed.
constexpr int kVsockBase = 20000;
constexpr uint16_t kHostPort = kVsockBase + 1025;

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

using testing_support::InPrivateNetwork;
bool sh(const std::string& cmd) { return testing_support::Shell(cmd); }

// Sends destination 203.0.113.7:443 to the local port 9999.
bool redirectRule() {
  // On lo the whole prefix is local, so replies come back through the
  // reverse translation.
  if (!sh("ip addr add 203.0.113.1/24 dev lo")) return false;
  return sh("iptables -t nat -A OUTPUT -p tcp -d 203.0.113.7 --dport 443 "
            "-j REDIRECT --to-ports 9999") ||
         sh("nft 'add table ip q; add chain ip q out { type nat hook output "
            "priority -100; }; add rule ip q out ip daddr 203.0.113.7 tcp "
            "dport 443 redirect to :9999'");
}

base::Fd dial(const std::string& host, uint16_t port) {
  auto c = base::net::DialTcp(base::Context::Background(), host, port, 5s);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : base::Fd();
}

// Quivel started with `args`, logging under a temporary TAMSEN_ROOT; with
// `background`, as a script's background job (which the shell starts with
// SIGINT ignored), the shell waiting for it and printing its status; with
// `nofile`, under that descriptor limit; without `file_log`, with a log
// folder it cannot make, so that it logs to standard error alone.
class QuivelProcess {
 public:
  explicit QuivelProcess(std::vector<std::string> args, bool background = false,
                         int nofile = 0, bool file_log = true)
      : dir_(testing_support::MakeTempDir("quivel")) {
    ::setenv("TAMSEN_ROOT", dir_.c_str(), 1);
    if (!file_log) std::ofstream(dir_ / "mnt");  // where the folder goes
    ::setenv("KESTOV_VSOCK_TCP_BASE", std::to_string(kVsockBase).c_str(), 1);
    args.insert(args.begin(), (testing_support::BinDir() / "quivel").string());
    if (nofile > 0) {
      args.insert(args.begin(), {"/usr/bin/prlimit",
                                 fmt::format("--nofile={}", nofile), "--"});
    }
    if (background) {
      args = {"/bin/sh", "-c",
              fmt::format("{} & echo $! >{}/pid; wait $!; echo exit=$?",
                          fmt::join(args, " "), dir_.string())};
    }
    proc_ = std::make_unique<Process>(args, dir_, dir_);
  }
  // The background job's process id (0 until the shell has written it).
  pid_t JobPid() const {
    return std::atoi(base::ReadFile(dir_ / "pid").value_or("0").c_str());
  }
  ~QuivelProcess() {
    proc_.reset();
    fs::remove_all(dir_);
  }
  // Standard error and the daily file together.
  std::string Log() const {
    std::string out = proc_->Stderr();
    fs::path logs = LogDir();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs, ec))
      out += base::ReadFile(e.path()).value_or("");
    return out;
  }
  bool WaitForLog(std::string_view text) const {
    return testing_support::Eventually(
        [&] { return Log().find(text) != std::string::npos; });
  }
  Process& proc() { return *proc_; }

 private:
  fs::path dir_;
  std::unique_ptr<Process> proc_;
};

// The host relay's place: takes one vsock connection, returns its first six
// bytes and the request after them, and answers `reply`.
std::pair<std::string, std::string> hostTakesOne(base::net::Listener& host,
                                                 const std::string& reply) {
  auto c = host.Accept();
  if (!c) return {};
  std::string all =
      testing_support::ReadToEnd(c->get());  // ends at the guest's half-close
  (void)!::write(c->get(), reply.data(), reply.size());
  return {all.substr(0, std::min<size_t>(6, all.size())),
          all.size() > 6 ? all.substr(6) : ""};
}

TEST(QuivelTest, RedirectedConnectionReachesTheHostWithItsDestination) {
  std::string no_rule;
  std::string refused = InPrivateNetwork([&] {
    if (!redirectRule()) {
      no_rule = "neither iptables nor nft could add a REDIRECT rule here";
      return;
    }
    auto host = base::net::Listener::Tcp("127.0.0.1", kHostPort);
    ASSERT_TRUE(host);
    QuivelProcess q({});
    // The loopback map stands in for vsock, and the line says so.
    ASSERT_TRUE(q.WaitForLog(
        "quivel listening on 0.0.0.0:9999, forwarding to vsock port=1025 "
        "through 127.0.0.1:21025 (KESTOV_VSOCK_TCP_BASE=20000)"))
        << q.Log();
    ASSERT_TRUE(q.WaitForLog("log dir ready: " + LogDir().string()));
    // Standard error names the file it falls silent for.
    std::string err = q.proc().Stderr();
    const std::string named = "logging to " + LogDir().string() + "/";
    ASSERT_NE(err.find(named), std::string::npos) << err;
    std::string daily = err.substr(err.find(named) + named.size());
    daily = daily.substr(0, daily.find('\n'));
    EXPECT_TRUE(daily.starts_with("transparent-proxy.") &&
                daily.ends_with(".log"))
        << daily;
    EXPECT_TRUE(fs::exists(LogDir() / daily)) << daily;

    std::pair<std::string, std::string> seen;
    std::jthread h([&] { seen = hostTakesOne(**host, "HTTP/1.1 200 OK"); });
    base::Fd c = dial("203.0.113.7", 443);
    ASSERT_EQ(::write(c.get(), "GET /", 5), 5);
    ::shutdown(c.get(), SHUT_WR);
    // The answer arrives after the client's half-close went through.
    EXPECT_EQ(testing_support::ReadToEnd(c.get()), "HTTP/1.1 200 OK");
    h.join();
    EXPECT_EQ(hex(seen.first), "CB 00 71 07 01 BB");
    EXPECT_EQ(seen.second, "GET /");
    EXPECT_TRUE(q.WaitForLog(
        "relaying client -> vsock CID=2 port=1025, target 203.0.113.7:443"));

    // Daily file lines start with the local date and time.
    std::string file = q.Log().substr(q.proc().Stderr().size());
    EXPECT_TRUE(file.size() > 20 && file[4] == '/' && file[7] == '/' &&
                file[10] == ' ' && file[13] == ':' && file[19] == ' ')
        << file;
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
  if (!no_rule.empty()) GTEST_SKIP() << no_rule;
}

TEST(QuivelTest, OtherListenAddressesTakeTheLocalAddressAsDestination) {
  std::string refused = InPrivateNetwork([] {
    ASSERT_TRUE(sh("ip addr add 10.0.0.5/32 dev lo"));
    auto host = base::net::Listener::Tcp("127.0.0.1", kHostPort);
    ASSERT_TRUE(host);
    struct Case {
      std::string listen, host;
      uint16_t port;
      std::string header;
    } cases[] = {
        {"10.0.0.5:8080", "10.0.0.5", 8080, "0A 00 00 05 1F 90"},
        // The port 9999 test is fixed, so this counts as TPROXYed.
        {"127.0.0.1:7000", "127.0.0.1", 7000, "7F 00 00 01 1B 58"},
    };
    for (const auto& c : cases) {
      QuivelProcess q({"-listen", c.listen});
      ASSERT_TRUE(q.WaitForLog("quivel listening on " + c.listen)) << q.Log();
      std::pair<std::string, std::string> seen;
      std::jthread h([&] { seen = hostTakesOne(**host, "pong"); });
      base::Fd conn = dial(c.host, c.port);
      ASSERT_EQ(::write(conn.get(), "ping", 4), 4);
      ::shutdown(conn.get(), SHUT_WR);
      EXPECT_EQ(testing_support::ReadToEnd(conn.get()), "pong");
      h.join();
      EXPECT_EQ(hex(seen.first), c.header) << c.listen;
      EXPECT_EQ(seen.second, "ping");
    }
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

int threadsOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Many connections relayed at once cost descriptors, not threads: each
// one's bytes go both ways while the others stay open.
TEST(QuivelTest, ConnectionsAtOnceStartNoThreads) {
  std::string refused = InPrivateNetwork([] {
    auto host = base::net::Listener::Tcp("127.0.0.1", kHostPort);
    ASSERT_TRUE(host);
    QuivelProcess q({"-listen", "127.0.0.1:7000"});
    ASSERT_TRUE(q.WaitForLog("quivel listening on 127.0.0.1:7000")) << q.Log();
    ASSERT_TRUE(q.WaitForLog("log dir ready: " + LogDir().string()));

    constexpr int kConns = 100;
    std::vector<base::Fd> clients, hosts;
    int threads_before = 0;
    for (int i = 0; i < kConns; ++i) {
      clients.push_back(dial("127.0.0.1", 7000));
      auto h = (*host)->Accept();
      ASSERT_TRUE(h) << i;
      hosts.push_back(std::move(*h));
      if (i == 0) {
        // Serving, so the signal waiter is up beside the main thread; the
        // log folder's thread ends right after it tells of the folder.
        ASSERT_TRUE(testing_support::Eventually([&] {
          return threadsOf(q.proc().pid()) <=
                 2 + testing_support::kRuntimeThreads;
        }));
        threads_before = threadsOf(q.proc().pid());
      }
    }
    EXPECT_EQ(threadsOf(q.proc().pid()), threads_before);
    // Every socket and pipe is closed on exec.
    EXPECT_EQ(testing_support::InheritableDescriptors(q.proc().pid()),
              std::vector<std::string>{});
    for (int i = 0; i < kConns; ++i) {
      std::string word = fmt::format("w{}", i);
      ASSERT_EQ(::write(clients[i].get(), word.data(), word.size()),
                ssize_t(word.size()));
      ::shutdown(clients[i].get(), SHUT_WR);
      EXPECT_EQ(testing_support::ReadToEnd(hosts[i].get()).substr(6), word);
      ASSERT_EQ(::write(hosts[i].get(), "ok", 2), 2);
      hosts[i] = base::Fd();
      EXPECT_EQ(testing_support::ReadToEnd(clients[i].get()), "ok");
    }
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

// Whether process `pid` has an event loop (an epoll instance) open.
bool hasEventLoop(pid_t pid) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (fs::read_symlink(it->path(), ec) == "anon_inode:[eventpoll]")
      return true;
  }
  return false;
}

// "quivel listening" says the proxy serves, and tests count its idle
// descriptors from then on. Under descriptor limits around what its event
// loop needs, each start either says so with the loop made, or ends with an
// error that names the shortage; never the line and then a crash.
TEST(QuivelTest, ItSaysItListensOnceItsEventLoopRuns) {
  // Quivel is built as this test is.
  if (!testing_support::DescriptorShortage::kStageable)
    GTEST_SKIP() << "the sanitizers need descriptors a shortage takes";
  std::string refused = InPrivateNetwork([] {
    int served = 0, short_of_descriptors = 0;
    for (int nofile = 4; nofile <= 9; ++nofile) {
      SCOPED_TRACE(fmt::format("descriptor limit {}", nofile));
      // Logging to standard error alone, it needs the same descriptors at
      // each start.
      QuivelProcess q({"-listen", "127.0.0.1:7000"}, false, nofile, false);
      std::optional<int> code;
      ASSERT_TRUE(testing_support::Eventually([&] {
        if (q.Log().find("quivel listening") != std::string::npos) return true;
        code = q.proc().Wait(0ms);
        return code.has_value();
      })) << q.Log();
      if (!code) {
        EXPECT_TRUE(hasEventLoop(q.proc().pid())) << q.Log();
        ++served;
        continue;
      }
      EXPECT_EQ(*code, 1) << q.Log();
      EXPECT_NE(q.Log().find("failed: event loop: Too many open files"),
                std::string::npos)
          << q.Log();
      EXPECT_EQ(q.Log().find("quivel listening"), std::string::npos) << q.Log();
      ++short_of_descriptors;
    }
    EXPECT_GT(served, 0);
    EXPECT_GT(short_of_descriptors, 0);
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

// A peer that resets a relayed connection while the other end still sends
// ends that connection, never the proxy (a splice into a reset socket raises
// SIGPIPE). Which direction of the relay meets the reset first is a race,
// so each end resets in several rounds.
TEST(QuivelTest, APeerThatResetsEndsOnlyItsConnection) {
  using testing_support::TwoWayTraffic;
  constexpr int kRounds = 10;
  std::string refused = InPrivateNetwork([] {
    auto host = base::net::Listener::Tcp("127.0.0.1", kHostPort);
    ASSERT_TRUE(host);
    // One proxy for each end that resets: a fault seen with one does not
    // hide the other.
    auto rounds = [&](TwoWayTraffic::End end) {
      SCOPED_TRACE(end == TwoWayTraffic::kA ? "the client resets"
                                            : "the host resets");
      QuivelProcess q({"-listen", "127.0.0.1:7000"});
      ASSERT_TRUE(q.WaitForLog("quivel listening on 127.0.0.1:7000"))
          << q.Log();
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        base::Fd client = dial("127.0.0.1", 7000);
        ASSERT_TRUE(client.valid()) << q.Log();
        base::Fd h =
            testing_support::AcceptRelayed((*host)->fd(), client.get(), 60s);
        ASSERT_TRUE(h.valid()) << q.Log();
        TwoWayTraffic t(std::move(client), std::move(h));
        ASSERT_TRUE(t.FlowBothWays(1 << 20, 60s));
        ASSERT_TRUE(t.ResetAndWaitForTheOther(end, 60s));
      }
      // Alive, and the next connection is relayed.
      std::pair<std::string, std::string> seen;
      std::jthread h([&] { seen = hostTakesOne(**host, "pong"); });
      base::Fd conn = dial("127.0.0.1", 7000);
      EXPECT_EQ(::write(conn.get(), "ping", 4), 4);
      ::shutdown(conn.get(), SHUT_WR);
      EXPECT_EQ(testing_support::ReadToEnd(conn.get()), "pong");
      if (!conn.valid()) (*host)->Close();  // no connection for the thread
      h.join();
      EXPECT_EQ(seen.second, "ping");
      EXPECT_EQ(q.proc().Wait(0ms), std::nullopt) << q.Log();
    };
    rounds(TwoWayTraffic::kA);
    rounds(TwoWayTraffic::kB);
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

// The descriptors of `pid` whose link starts with `kind` ("pipe:", say).
int linksOf(pid_t pid, std::string_view kind) {
  int n = 0;
  for (int fd : testing_support::OpenDescriptors(pid)) {
    std::error_code ec;
    n += fs::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec)
             .string()
             .starts_with(kind);
  }
  return n;
}

int pipesOf(pid_t pid) { return linksOf(pid, "pipe:"); }

// A connection that fails on either side ends both directions at once and
// passes the reset on, though the other peer stays silent: a client that
// resets, one that half-closes and then resets, a host that resets. Every
// descriptor of the connection goes.
TEST(QuivelTest, AResetOnEitherSideEndsBothDirections) {
  std::string refused = InPrivateNetwork([] {
    auto host = base::net::Listener::Tcp("127.0.0.1", kHostPort);
    ASSERT_TRUE(host);
    QuivelProcess q({"-listen", "127.0.0.1:7000"});
    ASSERT_TRUE(q.WaitForLog("quivel listening on 127.0.0.1:7000")) << q.Log();
    const pid_t pid = q.proc().pid();
    const int idle = linksOf(pid, "socket:") + linksOf(pid, "pipe:");
    enum Who { kClient, kClientAfterAHalfClose, kHost };
    for (Who who : {kClient, kClientAfterAHalfClose, kHost}) {
      SCOPED_TRACE(who);
      base::Fd client = dial("127.0.0.1", 7000);
      ASSERT_TRUE(client.valid()) << q.Log();
      ASSERT_EQ(
          ::send(client.get(), std::string(100, 'r').data(), 100, MSG_NOSIGNAL),
          100);
      base::Fd h =
          testing_support::AcceptRelayed((*host)->fd(), client.get(), 60s);
      ASSERT_TRUE(h.valid()) << q.Log();
      const int other = who == kHost ? client.get() : h.get();
      if (who == kHost) {
        testing_support::ResetConnection(std::move(h));
      } else {
        if (who == kClientAfterAHalfClose) {
          ::shutdown(client.get(), SHUT_WR);
          // Quivel has read the end: it reaches the host.
          auto got = testing_support::ReadToEnd(
              h.get(), std::chrono::steady_clock::now() + 60s);
          EXPECT_TRUE(got.ended && got.error == 0);
          EXPECT_EQ(got.bytes.size(), 6u + 100u);  // the header, the bytes
        }
        testing_support::ResetConnection(std::move(client));
      }
      // The other peer's connection is reset, not half-closed.
      EXPECT_TRUE(testing_support::Eventually([&] {
        return testing_support::TcpState(other) == TCP_CLOSE;
      })) << testing_support::TcpState(other);
      EXPECT_TRUE(testing_support::Eventually([&] {
        return linksOf(pid, "socket:") + linksOf(pid, "pipe:") == idle;
      })) << linksOf(pid, "socket:")
          << " sockets, " << linksOf(pid, "pipe:") << " pipes, " << idle
          << " before";
    }
    EXPECT_EQ(q.proc().Wait(0ms), std::nullopt) << q.Log();
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

// Sends `each` bytes each way over every pair of sockets at once, reading
// what comes; false when that does not finish within `limit`.
bool pushBothWays(const std::vector<std::pair<int, int>>& pairs, size_t each,
                  std::chrono::milliseconds limit) {
  const std::string chunk(64 * 1024, 'z');
  struct End {
    int fd;
    size_t sent = 0, got = 0;
  };
  std::vector<End> ends;
  for (auto [a, b] : pairs) {
    ends.push_back({a});
    ends.push_back({b});
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> p(ends.size());
  char in[64 * 1024];
  while (std::chrono::steady_clock::now() < deadline) {
    bool done = true;
    for (size_t i = 0; i < ends.size(); ++i) {
      short events = (ends[i].got < each ? POLLIN : 0) |
                     (ends[i].sent < each ? POLLOUT : 0);
      done = done && events == 0;
      p[i] = {ends[i].fd, events, 0};
    }
    if (done) return true;
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t i = 0; i < ends.size(); ++i) {
      End& e = ends[i];
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(e.fd, in, sizeof in, MSG_DONTWAIT);
        if (n <= 0 && !(n < 0 && errno == EAGAIN)) return false;
        if (n > 0) e.got += size_t(n);
      }
      if (p[i].revents & POLLOUT) {
        ssize_t n =
            ::send(e.fd, chunk.data(), std::min(chunk.size(), each - e.sent),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) e.sent += size_t(n);
      }
    }
  }
  return false;
}

// Most of the proxy's descriptors go to connections waiting for their host
// dial, so that once the dials complete most connections get no pipe and
// copy each direction through a buffer of their own: what those buffers
// took goes back to the system once the connections close.
TEST(QuivelTest, BuffersOfConnectionsWithoutPipesGoBackOnceTheyClose) {
  constexpr int kLimit = 1024;
  // Two descriptors each while they dial; of the 1024, the proxy's own
  // take 8 or so, which leaves room for pipes of only a few.
  constexpr uint32_t kClients = 500;
  constexpr size_t kEachWay = 128 * 1024;
  ASSERT_GE(testing_support::RaiseDescriptorLimit(4096), 4096u);
  std::string refused = InPrivateNetwork([&] {
    // The host's side, its accept queue full at first: the proxy's dials
    // wait (their SYNs are dropped) until it has room.
    base::Fd host(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(kHostPort)};
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(host.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              0);
    ASSERT_EQ(::listen(host.get(), 0), 0);
    base::Fd filler = dial("127.0.0.1", kHostPort);
    QuivelProcess q({"-listen", "127.0.0.1:7000"}, false, kLimit);
    ASSERT_TRUE(q.WaitForLog("quivel listening on 127.0.0.1:7000")) << q.Log();
    ASSERT_TRUE(q.WaitForLog("log dir ready: ")) << q.Log();
    const pid_t pid = q.proc().pid();
    ASSERT_TRUE(testing_support::Eventually([&] {
      return threadsOf(pid) <= 2 + testing_support::kRuntimeThreads;
    }));  // the log folder's is gone
    const size_t idle_fds = testing_support::OpenDescriptors(pid).size();
    const int64_t idle = testing_support::ResidentKiB(pid);

    // Each client sends its number, by which the host's side pairs them.
    std::vector<base::Fd> clients;
    for (uint32_t i = 0; i < kClients; ++i) {
      clients.push_back(dial("127.0.0.1", 7000));
      ASSERT_EQ(::send(clients.back().get(), &i, 4, MSG_NOSIGNAL), 4);
    }
    ASSERT_TRUE(testing_support::Eventually([&] {
      return testing_support::OpenDescriptors(pid).size() >=
             idle_fds + 2 * kClients;
    })) << testing_support::OpenDescriptors(pid).size()
        << " open";
    // Room for all: the dials complete as their SYNs come again.
    ASSERT_EQ(::listen(host.get(), SOMAXCONN), 0);
    filler = base::Fd(::accept4(host.get(), nullptr, nullptr, SOCK_CLOEXEC));
    filler.Reset();
    std::vector<base::Fd> hosts;
    std::vector<std::pair<int, int>> pairs;
    std::vector<uint32_t> order;  // the client of each host connection
    while (pairs.size() < kClients) {
      pollfd ready{host.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << pairs.size() << " relayed";
      base::Fd h(::accept4(host.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_TRUE(h.valid());
      timeval wait{.tv_sec = 60, .tv_usec = 0};
      ::setsockopt(h.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char head[10];
      ASSERT_EQ(::recv(h.get(), head, sizeof head, MSG_WAITALL), 10);
      uint32_t i;
      std::memcpy(&i, head + 6, 4);
      ASSERT_LT(i, clients.size());
      pairs.emplace_back(clients[i].get(), h.get());
      hosts.push_back(std::move(h));
      order.push_back(i);
    }
    const int without_pipes = int(kClients) - pipesOf(pid) / 4;
    ASSERT_GE(without_pipes, int(kClients) / 2)
        << "pipes for most connections: nothing to measure";

    ASSERT_TRUE(pushBothWays(pairs, kEachWay, 120s));
    const int64_t peak = testing_support::PeakResidentKiB(pid);
    // Large enough to tell.
    ASSERT_GE(peak - idle, 16 * 1024) << "idle " << idle << " KiB";

    // Connections that come later, in the room that some of the first
    // leave, stay open while the rest go.
    constexpr int kLater = 20;
    std::vector<base::Fd> later;
    const size_t before_room = testing_support::OpenDescriptors(pid).size();
    for (size_t i = 0; i < 3 * kLater; ++i) {
      clients[order[i]].Reset();
      hosts[i].Reset();
    }
    ASSERT_TRUE(testing_support::Eventually([&] {
      return testing_support::OpenDescriptors(pid).size() + 6 * kLater <=
             before_room;
    })) << testing_support::OpenDescriptors(pid).size()
        << " open";
    for (int i = 0; i < kLater; ++i) {
      later.push_back(dial("127.0.0.1", 7000));
      base::Fd h =
          testing_support::AcceptRelayed(host.get(), later.back().get(), 60s);
      ASSERT_TRUE(h.valid());
      later.push_back(std::move(h));
    }
    clients.clear();
    hosts.clear();
    const size_t later_fds = idle_fds + 6 * kLater;  // with their pipes
    ASSERT_TRUE(testing_support::Eventually(
        [&] {
          return testing_support::OpenDescriptors(pid).size() <= later_fds;
        },
        60s))
        << testing_support::OpenDescriptors(pid).size() << " open, "
        << pipesOf(pid) << " pipes, idle " << idle_fds;
    if (!testing_support::kAllocatorKeepsFreedMemory) {
      const int64_t after = testing_support::ResidentKiB(pid);
      EXPECT_LE(after - idle, (peak - idle) / 8)
          << "idle " << idle << " KiB, peak " << peak << " KiB, after " << after
          << " KiB";
    }
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

TEST(QuivelTest, ConnectionsWithoutDestinationOrHostAreClosed) {
  std::string refused = InPrivateNetwork([] {
    ASSERT_TRUE(sh("ip addr add 10.0.0.5/32 dev lo"));
    // No packet-filter rule in this namespace, and no host listening.
    QuivelProcess q({"-vsock-port", "1026"});
    ASSERT_TRUE(q.WaitForLog("quivel listening on 0.0.0.0:9999"));

    // Straight to the redirect port without a rule: no destination.
    base::Fd direct = dial("127.0.0.1", 9999);
    EXPECT_EQ(testing_support::ReadToEnd(direct.get()), "");
    EXPECT_TRUE(
        q.WaitForLog("getOriginalDst (REDIRECT) failed: getsockopt "
                     "SO_ORIGINAL_DST: No such file or directory"))
        << q.Log();

    base::Fd conn = dial("10.0.0.5", 9999);
    EXPECT_EQ(testing_support::ReadToEnd(conn.get()), "");
    EXPECT_TRUE(
        q.WaitForLog("vsock dial CID=2 port=1026 failed: dial tcp "
                     "127.0.0.1:21026: Connection refused"))
        << q.Log();
    EXPECT_EQ(q.Log().find("relaying client"), std::string::npos);
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

// SIGINT and SIGTERM end the proxy cleanly, also when a script started it
// in the background, where the shell leaves it SIGINT ignored.
TEST(QuivelTest, InterruptAndTerminateEndItCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int port = testing_support::FreePort();
    QuivelProcess q({"-listen", fmt::format("127.0.0.1:{}", port)}, true);
    ASSERT_TRUE(testing_support::WaitForPort(port, 20s)) << q.Log();
    ASSERT_GT(q.JobPid(), 0);
    ::kill(q.JobPid(), sig);
    ASSERT_EQ(q.proc().Wait(30s), 0) << q.Log();
    EXPECT_EQ(q.proc().Stdout(), "exit=0\n");
    EXPECT_TRUE(
        q.WaitForLog(fmt::format("received signal {}, shutting down",
                                 sig == SIGINT ? "interrupt" : "terminated")))
        << q.Log();
  }
}

TEST(QuivelTest, BadFlagsAndFailedListenEndTheProcess) {
  int busy_port = 0;
  int busy = testing_support::ListenLoopback(&busy_port);
  std::string busy_addr = fmt::format("127.0.0.1:{}", busy_port);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{"-bogus"}, 2, "-vsock-port uint"},
      {{"-vsock-port", "x"}, 2, "宿主机 vsock 监听端口 (default 1025)"},
      {{"-vsock-cid", "4294967296"}, 2, "-vsock-cid"},
      // A stray word would drop the flags after it.
      {{"foo", "-listen", "127.0.0.1:5555"},
       2,
       "unexpected argument \"foo\"\nUsage of "},
      {{"-h"}, 0, "-listen string"},
      {{"-listen", "nonsense"},
       1,
       "listen nonsense failed: invalid IPv4 address"},
      {{"-listen", "127.0.0.1:99999"},
       1,
       "listen 127.0.0.1:99999 failed: port 99999 is out of range (0 to "
       "65535)"},
      {{"-listen", "127.0.0.1:123456789012345678901234567890"},
       1,
       "port 123456789012345678901234567890 is out of range"},
      {{"-listen", "127.0.0.1:9x"},
       1,
       "listen 127.0.0.1:9x failed: invalid IPv4 address \"127.0.0.1:9x\""},
      {{"-listen", busy_addr},
       1,
       "listen " + busy_addr + " failed: listen tcp4 " + busy_addr +
           ": bind: Address already in use"},
  };
  for (const auto& c : cases) {
    QuivelProcess q(c.args);
    EXPECT_EQ(q.proc().Wait(30s), c.status) << c.text;
    EXPECT_NE(q.Log().find(c.text), std::string::npos) << q.Log();
    // Flags it did not run with leave nothing behind.
    if (c.status != 1) {
      EXPECT_FALSE(fs::exists(LogDir())) << c.text;
    }
  }
  ::close(busy);
}

}  // namespace
}  // namespace quivel
