/*
 * Exercises the marrowin Client's internal-user check over real loopback sockets. Options aims a
 * client at given ports, behind which stands a FakeAgent or nothing that listens. FakeAgent
 * accepts on one thread and answers on a further thread per connection, so its counters are
 * atomics a test can read while a reply is held back. Comparing the client's answer with those
 * counters tells an answer from the network from one out of the stored flag or the cache.
 */
#include "halvorn/infra/marrowin/marrowin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "testing/main/eventually.h"

namespace halvorn::infra::marrowin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in for the local agent on one loopback port: answers every request
// with the configured reply after the configured delay, or at once after
// Release.
class FakeAgent {
 public:
  struct Reply {
    int status = 200;
    std::string body = R"({"code":200})";
    std::chrono::milliseconds delay{0};
  };

  explicit FakeAgent(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind lets the kernel pick a free one and getsockname reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: the socket already listens, so a client that connects before the first accept
    // waits in the backlog instead of being refused.
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // Joins before closing, because Serve polls fd_ until it sees the stop request and a closed
  // descriptor's number could be reused meanwhile.
  ~FakeAgent() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  int requests() const { return requests_; }
  int answered() const { return answered_; }
  // Ends every delay, under way or to come.
  void Release() { released_ = true; }
  std::string last_request() const {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  // Polls in 20 ms steps, since a blocking accept would not notice a stop request. On return,
  // destroying conns stops and joins the handlers, so the join in ~FakeAgent covers them too.
  void Serve(std::stop_token stop) {
    std::vector<std::jthread> conns;
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns.emplace_back([this, c](std::stop_token st) { Handle(c, st); });
    }
  }

  // Reads up to the blank line that ends the headers; a stop, end of stream or read error leaves
  // early, and what arrived still counts as a request. The count rises before the delay, so a test
  // can see one request and no answer.
  void Handle(int c, std::stop_token stop) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (stop.stop_requested()) break;
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    {
      std::lock_guard l(mu_);
      last_ = req;
    }
    // Sleeps in 5 ms slices so that Release or a stop cuts even a 300 s delay short; after a stop
    // the connection closes without a reply.
    auto until = std::chrono::steady_clock::now() + reply_.delay;
    while (std::chrono::steady_clock::now() < until && !released_ &&
           !stop.stop_requested()) {
      std::this_thread::sleep_for(5ms);
    }
    if (!stop.stop_requested()) {
      std::string resp = fmt::format(
          "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: "
          "{}\r\nConnection: close\r\n\r\n{}",
          reply_.status, reply_.body.size(), reply_.body);
      (void)::write(c, resp.data(), resp.size());
      ++answered_;
    }
    ::close(c);
  }

  Reply reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> answered_{0};
  std::atomic<bool> released_{false};
  mutable std::mutex mu_;
  std::string last_;
  std::jthread thread_;
};

// A port on which nothing listens.
int RefusingPort() {
  // Bound but never listening, then closed, so connecting to the port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ClientOptions Options(std::vector<int> ports) {
  ClientOptions o;
  o.ports = std::move(ports);
  // Plain HTTP on loopback, since FakeAgent speaks no TLS.
  o.build_url = [](int port) {
    return fmt::format("http://127.0.0.1:{}{}", port, kDeviceInfoPath);
  };
  return o;
}

base::Context Bg() { return base::Context::Background(); }

TEST(MarrowinTest, StickyFlagAnswersWithoutAsking) {
  FakeAgent agent({});
  auto o = Options({agent.port()});
  o.load_persisted_internal_user = [] { return base::Result<bool>(true); };
  Client client(o);
  EXPECT_TRUE(client.IsInternalUser(Bg()));
  EXPECT_TRUE(client.IsInternalUser(Bg()));
  // This agent would say yes as well, so the zero count is what shows that the flag answered.
  EXPECT_EQ(agent.requests(), 0);
}

TEST(MarrowinTest, OnePortSayingYesAmongRefusalsIsStoredForTheNextStart) {
  // What the entry wires to the preference file, as a flag that outlives
  // each client.
  auto stored = std::make_shared<bool>(false);
  auto wire = [stored](ClientOptions& o) {
    o.load_persisted_internal_user = [stored] {
      return base::Result<bool>(*stored);
    };
    o.persist_internal_user = [stored] {
      *stored = true;
      return base::Status();
    };
  };

  FakeAgent agent({});
  auto o =
      Options({RefusingPort(), RefusingPort(), agent.port(), RefusingPort()});
  wire(o);
  {
    Client client(o);
    EXPECT_TRUE(client.IsInternalUser(Bg()));
  }
  EXPECT_EQ(agent.requests(), 1);
  std::string req = agent.last_request();
  EXPECT_TRUE(
      req.starts_with(std::string("GET ") + kDeviceInfoPath + " HTTP/1.1\r\n"))
      << req;
  EXPECT_NE(req.find("Origin: " + AgentOrigin() + "\r\n"), std::string::npos)
      << req;
  EXPECT_NE(req.find("Host: " + AgentHost() + "\r\n"), std::string::npos)
      << req;

  // Next start: the stored flag answers.
  auto again = Options({agent.port()});
  wire(again);
  Client next(again);
  EXPECT_TRUE(next.IsInternalUser(Bg()));
  // The agent is still up and would say yes again; a count that stays at 1 shows the second client
  // did not ask it.
  EXPECT_EQ(agent.requests(), 1);
}

TEST(MarrowinTest, ConcurrentCallersShareOneProbe) {
  FakeAgent agent({200, R"({"code":200})", 150ms});
  std::atomic<int> persisted{0};
  auto o = Options({agent.port()});
  o.persist_internal_user = [&] {
    ++persisted;
    return base::Status();
  };
  Client client(o);
  std::vector<std::future<bool>> answers;
  for (int i = 0; i < 10; ++i) {
    // Real threads are needed: deferred calls would run one by one in get(). The agent's 150 ms
    // delay holds the first probe open while the other callers arrive.
    answers.push_back(std::async(std::launch::async,
                                 [&] { return client.IsInternalUser(Bg()); }));
  }
  for (auto& a : answers) EXPECT_TRUE(a.get());
  EXPECT_EQ(agent.requests(), 1);
  EXPECT_EQ(persisted, 1);
}

TEST(MarrowinTest, NegativeAnswersAreCachedForTheirLifetime) {
  FakeAgent agent({200, R"({"code":0})"});
  auto now = base::Clock::now();
  auto o = Options({agent.port()});
  o.now = [&] { return now; };
  Client client(o);
  EXPECT_FALSE(client.IsInternalUser(Bg()));
  // The lifetime is the default 60 s, counted on the injected clock: at 59 s the cached no still
  // answers, and at 61 s the agent is asked a second time.
  now += 59s;
  EXPECT_FALSE(client.IsInternalUser(Bg()));
  EXPECT_EQ(agent.requests(), 1);
  now += 2s;
  EXPECT_FALSE(client.IsInternalUser(Bg()));
  EXPECT_EQ(agent.requests(), 2);
}

// Covers a wrong code, a body that is not JSON, a yes under status 404, a code given as a string,
// a top-level array and a yes padded past 3000 bytes. A fresh client per case keeps one cached no
// from answering for the next, and the count of 1 shows the agent was really asked.
TEST(MarrowinTest, AnythingButCode200IsNo) {
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {200, R"({"code":0})"},
      {200, "not json"},
      {404, R"({"code":200})"},
      {200, R"({"code":"200"})"},
      {200, R"([200])"},
      {200, R"({"code":200,"pad":")" + std::string(3000, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    FakeAgent agent({c.status, c.body});
    Client client(Options({agent.port()}));
    EXPECT_FALSE(client.IsInternalUser(Bg()))
        << c.status << " " << c.body.substr(0, 40);
    EXPECT_EQ(agent.requests(), 1);
  }
  Client none(Options({}));
  EXPECT_FALSE(none.IsInternalUser(Bg()));
}

TEST(MarrowinTest, CallerGivingUpDoesNotEndTheProbe) {
  // Answers only when released (or far past any wait here).
  FakeAgent agent({200, R"({"code":200})", 300s});
  std::atomic<int> persisted{0};
  auto o = Options({agent.port()});
  o.persist_internal_user = [&] {
    ++persisted;
    return base::Status();
  };
  Client client(o);
  // Only the caller's wait is cut to 100 ms. The probe keeps its default limit of 800 ms, so
  // Release has to come before that runs out.
  auto [ctx, cancel] = base::Context::WithTimeout(Bg(), 100ms);
  EXPECT_FALSE(client.IsInternalUser(ctx));
  EXPECT_EQ(agent.answered(), 0);  // the caller went first

  // The probe finishes on its own, is cached and stored.
  agent.Release();
  (void)testing_support::Eventually([&] { return persisted != 0; });
  // Reports a wait that ran out, which is why the result of Eventually can be dropped.
  EXPECT_EQ(persisted, 1);
  EXPECT_TRUE(client.IsInternalUser(Bg()));
  EXPECT_EQ(agent.requests(), 1);
}

TEST(MarrowinTest, SlowAgentMakesTheProbeNegativeInTime) {
  // Says yes, far past any wait here.
  FakeAgent agent({200, R"({"code":200})", 300s});
  auto o = Options({agent.port(), RefusingPort()});
  o.probe_timeout = 300ms;
  o.request_timeout = std::chrono::minutes(10);  // the probe's limit ends it
  Client client(o);
  // No while the agent still holds the probe's request.
  EXPECT_FALSE(client.IsInternalUser(Bg()));
  EXPECT_EQ(agent.answered(), 0);
}

TEST(MarrowinTest, DefaultAddressUsesTheAgentHost) {
  EXPECT_EQ(DefaultURL(50005),
            "https://" + AgentHost() + ":50005/security/query/device/info");
  // The tests above lean on these defaults: the 60 s lifetime decides when a no is asked again,
  // and 800 ms bounds the probes that set no limit.
  ClientOptions d;
  EXPECT_EQ(d.ports, (std::vector<int>{50001, 50003, 50005, 50007, 50009}));
  EXPECT_EQ(d.cache_ttl, std::chrono::seconds(60));
  EXPECT_EQ(d.probe_timeout, std::chrono::milliseconds(800));
}

}  // namespace
}  // namespace halvorn::infra::marrowin
