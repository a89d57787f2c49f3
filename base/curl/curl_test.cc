#include "base/curl/curl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "testing/process/process.h"

namespace base::curl {
namespace {

// A loopback server that answers every request head on a connection with
// the reply `answer` makes of the request line; `answer` returning empty
// holds the connection without answering.
class TinyServer {
 public:
  explicit TinyServer(std::function<std::string(std::string_view)> answer)
      : answer_(std::move(answer)) {
    fd_ = testing_support::ListenLoopback(&port_);
    accept_ = std::jthread([this] { AcceptLoop(); });
  }
  ~TinyServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_.join();
    for (int c : conns_fds_) shutdown(c, SHUT_RDWR);
    conns_.clear();
    for (int c : conns_fds_) close(c);
  }
  std::string Url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int connections() const { return connections_; }
  int port() const { return port_; }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      conns_fds_.push_back(c);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, size_t(n));
      size_t end;
      while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        std::string head = in.substr(0, end);
        in.erase(0, end + 4);
        std::string reply = answer_(head.substr(0, head.find("\r\n")));
        if (reply.empty()) continue;
        if (write(c, reply.data(), reply.size()) < 0) return;
      }
    }
  }

  std::function<std::string(std::string_view)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::vector<int> conns_fds_;
  std::vector<std::jthread> conns_;
  std::jthread accept_;
};

std::string Ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Runs one GET through `pool` and returns the body.
Result<std::string> Get(const std::shared_ptr<SlotPool>& pool,
                        const std::string& url, const Policy& policy = {}) {
  Transfer t(pool);
  TRY_STATUS(t.Configure(policy));
  std::string body;
  TRY_STATUS(t.SetURL(url));
  curl_easy_setopt(t.easy(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(t.easy(), CURLOPT_WRITEDATA, &body);
  TRY_STATUS(t.RunToEnd(Context::Background()));
  bool ok = t.result() == CURLE_OK;
  std::string reason = FailureReason(t.result(), t.error_buffer());
  t.Finish(ok);
  if (!ok) return Fail(reason);
  return body;
}

TEST(CurlTransfer, ReusesPooledConnectionsOnlyWhenThePoolKeepsThem) {
  TinyServer server([](std::string_view) { return Ok("hi"); });
  auto keeping = std::make_shared<SlotPool>(SlotPool::Options{});
  ASSERT_EQ(Get(keeping, server.Url()).value(), "hi");
  ASSERT_EQ(Get(keeping, server.Url()).value(), "hi");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(keeping->Idle(), 1u);

  auto none =
      std::make_shared<SlotPool>(SlotPool::Options{.max_idle_per_key = 0});
  ASSERT_TRUE(Get(none, server.Url()).has_value());
  ASSERT_TRUE(Get(none, server.Url()).has_value());
  EXPECT_EQ(server.connections(), 3);
}

TEST(CurlTransfer, IgnoresEnvironmentProxiesAndRedirects) {
  TinyServer server([](std::string_view line) -> std::string {
    if (line.starts_with("GET /moved"))
      return "HTTP/1.1 302 Found\r\nLocation: /there\r\nContent-Length: "
             "0\r\n\r\n";
    return Ok(std::string(line));
  });
  // A proxy that does not exist: using it would fail the request.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  auto pool = std::make_shared<SlotPool>(SlotPool::Options{});
  auto direct = Get(pool, server.Url("/x"));
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(*direct, "GET /x HTTP/1.1");

  EXPECT_EQ(Get(pool, server.Url("/moved")).value(), "");
  EXPECT_EQ(Get(pool, server.Url("/moved"), {.max_redirects = 3}).value(),
            "GET /there HTTP/1.1");
}

// Starts the transfer and drives it until the server has its connection.
void StartUntilConnected(Transfer& t, const TinyServer& server) {
  ASSERT_TRUE(t.Start().has_value());
  for (int i = 0; i < 500 && server.connections() == 0; ++i) {
    ASSERT_TRUE(t.Perform().has_value());
    ASSERT_TRUE(t.Wait(std::chrono::milliseconds(10)).has_value());
  }
  ASSERT_EQ(server.connections(), 1);
}

// A peer connection is made close-on-exec, like every descriptor of the
// programs.
TEST(CurlTransfer, SocketsAreClosedOnExec) {
  TinyServer server([](std::string_view) { return std::string(); });
  auto pool = std::make_shared<SlotPool>(SlotPool::Options{});
  Transfer t(pool);
  ASSERT_TRUE(t.Configure({}).has_value());
  ASSERT_TRUE(t.SetURL(server.Url()).has_value());
  ASSERT_NO_FATAL_FAILURE(StartUntilConnected(t, server));
  // The client's end: the descriptor whose peer is the server's port.
  int client = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == server.port())
      client = fd;
  }
  ASSERT_GE(client, 0);
  EXPECT_NE(::fcntl(client, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(CurlTransfer, EndingTheContextWakesAWaitingTransfer) {
  TinyServer server([](std::string_view) { return std::string(); });
  auto pool = std::make_shared<SlotPool>(SlotPool::Options{});
  Transfer t(pool);
  ASSERT_TRUE(t.Configure({}).has_value());
  ASSERT_TRUE(t.SetURL(server.Url()).has_value());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  t.BindContext(ctx);
  ASSERT_NO_FATAL_FAILURE(StartUntilConnected(t, server));
  // The server never answers: without the wake-up each wait lasts its whole
  // minute, past the cap below.
  std::atomic<int> waits = 0;
  auto waiting = std::async(std::launch::async, [&]() -> Status {
    while (!ctx.Done()) {
      if (auto st = t.Perform(); !st) return st;
      ++waits;
      if (auto st = t.Wait(std::chrono::minutes(1)); !st) return st;
    }
    return {};
  });
  // Cancelled once libcurl's own timers (connection set-up) have passed and
  // the loop sits in a wait only the wake-up can end early: the count of
  // waits stands still. On a busy machine the cancel may come sooner, which
  // must end the loop as well.
  for (int seen = -1, i = 0; i < 100 && seen != waits; ++i) {
    seen = waits;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  cancel();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)),
            std::future_status::ready)
      << "the ended context did not wake the waiting transfer";
  ASSERT_TRUE(waiting.get().has_value());
  auto end = t.RunToEnd(ctx);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(kCanceled));
  EXPECT_FALSE(t.finished());
}

// A transfer counts among the calls waiting on the peer it dials from its
// start until its answer begins: an interim answer is no beginning, a final
// status line is (the body may still be on its way), and so is the end.
// Past the bound a start fails at once, naming the peer; through a proxy the
// peer is the proxy.
TEST(CurlTransfer, CountsOnItsPeerUntilTheAnswerBegins) {
  TinyServer server([](std::string_view line) -> std::string {
    if (line.starts_with("GET /interim"))
      return "HTTP/1.1 100 Continue\r\n\r\n";
    if (line.starts_with("GET /begun"))
      return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    return std::string();  // held
  });
  auto gate = std::make_shared<PeerGate>(PeerGate::Bounds{.per_peer = 1});
  auto pool = std::make_shared<SlotPool>(SlotPool::Options{});
  const std::string peer = "http://127.0.0.1:" + std::to_string(server.port());
  std::string body;
  auto start = [&](Transfer& t, const std::string& path, Policy policy = {}) {
    policy.peer_gate = gate;
    EXPECT_TRUE(t.Configure(policy).has_value());
    EXPECT_TRUE(t.SetURL(server.Url(path)).has_value());
    curl_easy_setopt(t.easy(), CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(t.easy(), CURLOPT_WRITEDATA, &body);
    return t.Start();
  };
  auto drive_until = [](Transfer& t, long code) {
    for (int i = 0; i < 500 && t.response_code() != code; ++i) {
      ASSERT_TRUE(t.Perform().has_value());
      ASSERT_TRUE(t.Wait(std::chrono::milliseconds(10)).has_value());
    }
    ASSERT_EQ(t.response_code(), code);
  };

  Transfer interim(pool);
  ASSERT_TRUE(start(interim, "/interim").has_value());
  ASSERT_NO_FATAL_FAILURE(drive_until(interim, 100));
  EXPECT_FALSE(gate->Enter(peer));
  interim.Finish(false);
  EXPECT_TRUE(gate->Enter(peer));

  Transfer begun(pool);
  ASSERT_TRUE(start(begun, "/begun").has_value());
  ASSERT_NO_FATAL_FAILURE(drive_until(begun, 200));
  EXPECT_FALSE(begun.finished());
  EXPECT_TRUE(gate->Enter(peer));

  Transfer held(pool);
  ASSERT_TRUE(start(held, "/held").has_value());
  Transfer refused(pool);
  auto busy = start(refused, "/other");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(kPeerBusy));
  EXPECT_EQ(busy.error().message(),
            "1 calls already wait for an answer of " + peer);
  // The same address through a proxy dials the proxy: another peer.
  Transfer proxied(pool);
  EXPECT_TRUE(start(proxied, "/held", {.proxy = "127.0.0.1:1"}).has_value());
  Transfer via_server(pool);
  EXPECT_FALSE(start(via_server, "/", {.proxy = server.Url()}));
}

// Each hop of a followed redirect counts against the peer it dials: the
// first peer's place is given back once its redirect began, the target's is
// taken for the hop to it, and a target past the bound ends the transfer
// before its request goes out.
TEST(CurlTransfer, EachRedirectHopCountsOnThePeerItDials) {
  std::atomic<int> asked{0};
  TinyServer target([&](std::string_view) {
    ++asked;
    return std::string();  // held
  });
  TinyServer first([&](std::string_view) {
    return "HTTP/1.1 302 Found\r\nLocation: " + target.Url("/held") +
           "\r\nContent-Length: 0\r\n\r\n";
  });
  const std::string first_peer =
      "http://127.0.0.1:" + std::to_string(first.port());
  const std::string target_peer =
      "http://127.0.0.1:" + std::to_string(target.port());
  auto gate = std::make_shared<PeerGate>(PeerGate::Bounds{.per_peer = 1});
  auto pool = std::make_shared<SlotPool>(SlotPool::Options{});
  auto start = [&](Transfer& t) {
    EXPECT_TRUE(
        t.Configure({.max_redirects = 3, .peer_gate = gate}).has_value());
    EXPECT_TRUE(t.SetURL(first.Url("/moved")).has_value());
    return t.Start();
  };

  Transfer followed(pool);
  ASSERT_TRUE(start(followed).has_value());
  for (int i = 0; i < 500 && asked == 0; ++i) {
    ASSERT_TRUE(followed.Perform().has_value());
    ASSERT_TRUE(followed.Wait(std::chrono::milliseconds(10)).has_value());
  }
  ASSERT_EQ(asked, 1);
  ASSERT_TRUE(followed.Perform().has_value());
  EXPECT_FALSE(gate->Enter(target_peer));
  EXPECT_TRUE(gate->Enter(first_peer));
  followed.Finish(false);

  auto holder = gate->Enter(target_peer);
  ASSERT_TRUE(holder);
  Transfer refused(pool);
  ASSERT_TRUE(start(refused).has_value());
  // The deadline only ends a transfer that wrongly waits on the target.
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto end = refused.RunToEnd(ctx);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(kPeerBusy));
  EXPECT_EQ(end.error().message(),
            "1 calls already wait for an answer of " + target_peer);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(gate->Enter(first_peer));
}

TEST(CurlText, SnippetsAndLines) {
  EXPECT_EQ(Snippet("short"), "short");
  EXPECT_EQ(Snippet(std::string(300, 'a')), std::string(200, 'a') + "...");
  // "é" is two bytes: a cut never splits it.
  EXPECT_EQ(Snippet("abcé", 4), "abc...");
  EXPECT_EQ(FailureReason(CURLE_PARTIAL_FILE, ""), "unexpected EOF");
  EXPECT_EQ(FailureReason(CURLE_GOT_NOTHING, "x"), "EOF");
  EXPECT_EQ(FailureReason(CURLE_COULDNT_CONNECT, "Failed to connect\n"),
            "Failed to connect");
  EXPECT_EQ(MethodWord("POST"), "Post");

  auto s = ParseStatusLine("HTTP/1.1 404 Not Found\r\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proto, "HTTP/1.1");
  EXPECT_EQ(s->code, 404);
  EXPECT_EQ(s->status, "404 Not Found");
  EXPECT_FALSE(ParseStatusLine("Server: x"));
  auto h = ParseHeaderLine("Content-Type :  text/plain \r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->name, "Content-Type");
  EXPECT_EQ(h->value, "text/plain");
  EXPECT_FALSE(ParseHeaderLine("no colon"));
}

}  // namespace
}  // namespace base::curl
