// The session, event, task and CLI routes through the real route table on
// loopback, against the agent and console doubles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/curl/peer_gate.h"
#include "halvorn/apis/apis.h"
#include "halvorn/apis/handler/session/event.h"
#include "halvorn/apis/handler/session/session.h"
#include "halvorn/apis/router/router.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/clients/proxy/proxy.h"
#include "halvorn/clients/rererora/client/base_client.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/deskhub/deskhub.h"
#include "halvorn/scheduler/stub_scheduler.h"
#include "testing/console/fake_console.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"
#include "testing/rererora/fake_agent.h"

namespace halvorn::apis::handler::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::console::FakeConsole;
using testing_support::rererora::FakeAgent;
using testing_support::rererora::Reply;
namespace http = webservice::testutil;
namespace client = clients::rererora::client;

// A scheduler double: it hands out the jobs a test put in, records which workspaces were asked for
// and which sessions were reported aborted, and counts "ses_run" alone as a scheduled session.
struct Jobs : scheduler::StubScheduler {
  std::vector<scheduler::Job> jobs;
  mutable std::vector<std::string> asked;
  std::vector<std::string> aborted;
  base::Result<std::vector<scheduler::Job>> ListJobs(
      std::string_view ws) override {
    asked.emplace_back(ws);
    return jobs;
  }
  bool NotifySessionAborted(std::string_view id) override {
    aborted.emplace_back(id);
    return true;
  }
  bool IsScheduledSession(std::string_view id) const override {
    return id == "ses_run";
  }
};

// A hub client that records what the hub sends it.
class HubRecorder : public mods::deskhub::Conn {
 public:
  void OnEnd(std::function<void()> fn) override {
    std::lock_guard l(mu_);
    end_ = std::move(fn);
  }
  // Reports success each time, so to the hub this client is never full. The message is parsed on
  // arrival, which lets tests compare values instead of text.
  bool TrySend(base::SharedBytes m) override {
    std::lock_guard l(mu_);
    got_.push_back(json::parse(m.view()));
    cv_.notify_all();
    return true;
  }
  // Ends the client: the hub lets go of it.
  void Close() override {
    // The callback is moved out under the lock and called after it is released, so it may come
    // back into this client without a deadlock. `closed_` turns a second Close into a no-op.
    std::function<void()> end;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      end = std::move(end_);
      cv_.notify_all();
    }
    if (end) end();
  }
  // Waits until `n` messages came (or a failing test's limit passed) and
  // returns them.
  std::vector<json> Wait(size_t n) {
    std::unique_lock l(mu_);
    // On a timeout the list is returned as it stands, so callers check its size before they index
    // it.
    cv_.wait_for(l, 20s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> got_;
  bool closed_ = false;
  std::function<void()> end_;
};

// Builds the server with its real route table and points the process-wide parts (logging, agent
// client, console proxy, hub) at doubles or temporary directories. The destructor undoes each of
// these, since the next test in this process would otherwise inherit them.
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    log_dir_ = std::filesystem::temp_directory_path() /
               ("session_routes_" + std::to_string(::getpid()));
    // Logging is set up before the clients and the server start, so that what they log lands in
    // files that Logs can read back.
    infra::dlog::dlogcore::LogConfigStruct lc;
    lc.LogDir = log_dir_.string();
    lc.LogToStd = false;
    infra::dlog::SetDefaultConfig(lc);
    clients::rererora::ResetForTest();
    (void)clients::rererora::Startup(
        base::Context::Background(),
        {.BaseURL = agent_.URL(), .Directory = "/ws"});
    // Requests for the console's origin go through a proxy address that is the console double
    // itself.
    clients::proxy::SetProxyClientOptions(
        {.proxy_host = "127.0.0.1:" + std::to_string(console_.Port()),
         .target_domain = console_.Origin()});
    BindHandlers(registry_);
    router::RegisterRoutes(
        engine_,
        {.registry = &registry_,
         .session_directory = clients::rererora::LookupSessionDirectory});
    server_ = std::make_unique<http::TestServer>(engine_);
    mods::deskhub::GlobalHub().Register(hub_);
  }
  ~RoutesTest() override {
    // The hub is let go and the server stopped first; the clients and the scheduler that routes
    // use are reset once no request can be running.
    hub_->Close();
    server_.reset();
    scheduler::SetDefault(nullptr);
    clients::proxy::SetProxyClientOptions({});
    clients::rererora::ResetForTest();
    infra::dlog::ResetForTest();
    std::filesystem::remove_all(log_dir_);
  }

  // An empty `body` sends a request without any body, which is not the same as sending an empty
  // JSON object.
  http::Response Call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    return http::Do({.method = method,
                     .url = server_->URL(path),
                     .body = body,
                     .send_body = !body.empty()});
  }
  // The fixture keeps one client for this stream. A second call would replace it under the first
  // stream, so tests with more streams build a client of their own.
  client::SSEStream Subscribe(const std::string& path) {
    relay_client_ = std::make_unique<client::BaseClient>(
        client::Config{.BaseURL = server_->URL("")});
    return relay_client_->StreamSSE(base::Context::Background(), path);
  }
  // Returns fewer than `n` frames when one takes over 20 seconds or the stream ends. A frame that
  // is not JSON comes back as a discarded value instead of throwing.
  static std::vector<json> Read(client::SSEStream& s, size_t n) {
    std::vector<json> out;
    while (out.size() < n) {
      auto f = s.Events().RecvFor(base::Context::Background(), 20s);
      if (!f) break;
      out.push_back(json::parse(*f, nullptr, false));
    }
    return out;
  }
  std::string Logs() {
    // Lines still waiting in memory must reach the files first, or a search for a leaked text
    // could miss them.
    infra::dlog::FlushAll();
    std::string all;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(log_dir_)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  // Members are built in this order and destroyed in reverse, so the temporary home is there
  // before the doubles and the server, and outlives them.
  testing_support::TempHome home_{"session_routes_"};
  std::filesystem::path log_dir_;
  FakeAgent agent_;
  FakeConsole console_;
  router::Registry registry_;
  webservice::Engine engine_;
  std::unique_ptr<http::TestServer> server_;
  std::unique_ptr<client::BaseClient> relay_client_;
  std::shared_ptr<HubRecorder> hub_ = std::make_shared<HubRecorder>();
};

TEST_F(RoutesTest, EventRouteUnwrapsAndTagsGlobalRoutePassesThrough) {
  // The encoded spaces around /p are to be trimmed on the way: the agent must see plain "/p".
  auto ev = Subscribe("/w/ws_1/rererora/event?directory=%20/p%20");
  client::BaseClient other({.BaseURL = server_->URL("")});
  auto global =
      other.StreamSSE(base::Context::Background(), "/rererora/global/event");
  // Both relays must be connected before anything is pushed, or a frame could go by before one of
  // them listens.
  ASSERT_TRUE(agent_.WaitForStreams(2));
  for (const auto& r : agent_.Requests("GET", "/global/event")) {
    if (r.HasQuery("directory")) {
      EXPECT_EQ(r.Query("directory"), "/p");
    }
  }

  // The event route drops this frame and the next two: one is not JSON, one has no payload and one
  // is nested too deep. The global route passes all three on.
  agent_.PushData("not json");
  agent_.PushData(R"({"directory":"/p"})");
  // Nested deeper than the JSON entry takes: dropped like any malformed frame.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  agent_.PushData(
      R"({"directory":"/p","payload":{"type":"x","properties":{"a":)" + deep +
      "}}}");
  json session = FakeAgent::MakeSession("ses_1", "/p", "T", 5);
  // "extra" is there to be lost: the event route sends on the session info, with its source added,
  // and nothing beside it.
  agent_.PushEvent("/p", "session.updated", {{"info", session}, {"extra", 1}});
  agent_.PushEvent("/p", "permission.asked", {{"id", "per_1"}});

  auto frames = Read(ev, 2);
  ASSERT_EQ(frames.size(), 2u);
  session["source"] = "manual";
  EXPECT_EQ(frames[0], json({{"type", "session.updated"},
                             {"properties", {{"info", session}}}}));
  EXPECT_EQ(frames[1], json({{"type", "permission.asked"},
                             {"properties", {{"id", "per_1"}}}}));

  // All five pushes arrive here unchanged and in order, so index 0 is the frame that is not JSON
  // and index 4 the permission event.
  auto passed = Read(global, 5);
  ASSERT_EQ(passed.size(), 5u);
  EXPECT_TRUE(passed[0].is_discarded());
  EXPECT_EQ(passed[4]["directory"], "/p");
  EXPECT_EQ(passed[4]["payload"]["type"], "permission.asked");

  // The log line of such a frame cannot be redacted, so it is left out.
  EXPECT_EQ(RedactCredentials(R"({"type":"auth-config","text":"k","a":)" +
                              deep + "}"),
            "<frame with credentials left out>");
}

// Both relays hand the agent the interface's directory and workspace byte
// for byte under every prefix, whatever their length: short values live in a
// string's own buffer, longer ones on the heap.
TEST_F(RoutesTest, EventRelaysPassDirectoryAndWorkspaceWhole) {
  // Both relays are covered, each with the bare prefix and with a workspace in its path; the
  // query's workspace must win over that one.
  const std::string routes[] = {"/rererora/event", "/rererora/global/event",
                                "/w/ws_1/rererora/event",
                                "/workspace/ws_2/rererora/global/event"};
  client::BaseClient relay({.BaseURL = server_->URL("")});
  // In libstdc++ a string of up to 15 characters sits inside the object and one of 16 goes to the
  // heap, so the lengths lie on both sides of that step.
  for (size_t len : {1, 15, 16, 17, 40, 1000}) {
    // Makes a value of `len` characters from bytes that have a meaning in a URL, so one missed or
    // doubled escape changes it. The event route trims the ends of a directory, hence no space may
    // come last.
    auto value = [len](char first) {
      static constexpr std::string_view kBytes = "abc x&=%+?#;/09";
      std::string v(1, first);
      while (v.size() < len) v += kBytes[v.size() % kBytes.size()];
      if (v.back() == ' ') v.back() = 'z';
      return v;
    };
    const std::string directory = value('/');
    const std::string workspace = value('w');
    agent_.ClearRequests();
    std::vector<client::SSEStream> streams;
    for (const auto& route : routes) {
      streams.push_back(relay.StreamSSE(
          base::Context::Background(), route,
          {{"directory", {directory}}, {"workspace", {workspace}}}));
    }
    ASSERT_TRUE(agent_.WaitForStreams(std::size(routes))) << len;
    auto got = agent_.Requests("GET", "/global/event");
    ASSERT_EQ(got.size(), std::size(routes));
    for (const auto& r : got) {
      EXPECT_EQ(r.Query("directory"), directory) << len;
      EXPECT_EQ(r.Query("workspace"), workspace) << len;
    }
    streams.clear();
    // The old streams must be gone before the next length opens its own, or the wait for four
    // streams could be met by leftovers.
    ASSERT_TRUE(agent_.WaitForStreams(0)) << len;
  }
}

// Many interfaces hold a relay open at once on a pool of four threads at
// most: each is answered and gets every event in order, while neither its
// stream nor its agent call holds a thread and short requests pass; an
// interface that leaves ends its agent call at once, and when all have left
// the connections and threads are back where they were.
TEST_F(RoutesTest, ManyRelaysHoldNoThread) {
  constexpr int kRelays = 200;
  // Each relay takes four descriptors in this one process: the test's socket, the server's end of
  // it, the relay's call and the agent's end of that. For 200 relays this asks for 4 * 200 + 512 =
  // 1312.
  testing_support::RaiseDescriptorLimit(4 * kRelays + 512);
  webservice::ServerOptions opts;
  opts.threads = 1;
  opts.max_threads = 4;
  // A second server over the same engine, so the small thread bound applies to this test's
  // connections alone.
  http::TestServer server(engine_, opts);
  const std::string open =
      "GET /rererora/global/event HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // A first relay and request start the threads that stay (the agent
  // client's pump) before they are counted; log writers are not counted.
  {
    http::RawConn first(server.port());
    ASSERT_TRUE(first.Send(open));
    ASSERT_THAT(first.ReadUntil("\r\n\r\n"),
                ::testing::StartsWith("HTTP/1.1 200"));
    ASSERT_TRUE(agent_.WaitForStreams(1));
    agent_.PushData("{}");
    ASSERT_FALSE(first.ReadUntil("\n\n").empty());
    ASSERT_EQ(http::Get(server.URL("/health")).status, 200);
  }
  // The warm-up relay has to be gone before threads are counted, so that the baseline holds what
  // stays and not what it used.
  ASSERT_TRUE(agent_.WaitForStreams(0));
  const int threads_before = testing_support::ThreadCount("log-writer");

  std::vector<std::unique_ptr<http::RawConn>> interfaces;
  for (int i = 0; i < kRelays; ++i) {
    interfaces.push_back(std::make_unique<http::RawConn>(server.port()));
    ASSERT_TRUE(interfaces.back()->Send(open));
  }
  ASSERT_EQ(http::HeadsStartingWith(interfaces, "HTTP/1.1 200"), kRelays);
  ASSERT_TRUE(agent_.WaitForStreams(kRelays));
  // Answered: no agent call counts as waiting any more.
  EXPECT_TRUE(testing_support::Eventually(
      [] { return base::curl::PeerGate::Process().Waiting() == 0; }));
  EXPECT_EQ(http::Get(server.URL("/health")).status, 200);
  // The pool may grow from one thread to four, so four above the baseline is allowed where a
  // thread for each relay would add 200.
  EXPECT_LE(testing_support::ThreadCount("log-writer"),
            threads_before + static_cast<int>(opts.max_threads));

  for (int k = 0; k < 3; ++k)
    agent_.PushData("{\"n\":" + std::to_string(k) + "}");
  int in_order = 0;
  const http::ReadLimit limit;
  for (auto& i : interfaces) {
    std::string got;
    for (int k = 0; k < 3; ++k) got += i->ReadUntil("\n\n", limit.Left());
    // find gives npos, the largest value, for a text that is missing. A lost event 2 would
    // therefore pass the comparison with event 1, so the last term asks for it outright.
    in_order +=
        got.find("data: {\"n\":0}\n\n") < got.find("data: {\"n\":1}\n\n") &&
        got.find("data: {\"n\":1}\n\n") < got.find("data: {\"n\":2}\n\n") &&
        got.find("data: {\"n\":2}\n\n") != std::string::npos;
  }
  EXPECT_EQ(in_order, kRelays);

  // Destroys the last 100 connections. The agent must see exactly those calls end while the other
  // 100 stay open.
  interfaces.resize(kRelays / 2);
  EXPECT_TRUE(agent_.WaitForStreams(kRelays / 2));
  interfaces.clear();
  EXPECT_TRUE(agent_.WaitForStreams(0));
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return server.server().ConnectionCount() == 0; }));
  EXPECT_TRUE(testing_support::Eventually([&] {
    return testing_support::ThreadCount("log-writer") <= threads_before;
  }));
}

// An interface that stops reading holds the agent's stream back rather than
// gathering it: once it reads again, every frame of a burst far larger than
// what waits in memory comes, whole and in order.
TEST_F(RoutesTest, ASlowInterfaceHoldsTheAgentBack) {
  http::RawConn slow(server_->port());
  ASSERT_TRUE(slow.Send(
      "GET /rererora/global/event HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_THAT(slow.ReadUntil("\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 200"));
  ASSERT_TRUE(agent_.WaitForStreams(1));
  constexpr int kFrames = 640;  // 40 MiB
  for (int k = 0; k < kFrames; ++k) {
    // Each frame starts with its number and a colon, so frame 12 is found as "data: 12:x" and a
    // lost or swapped frame shows at once.
    agent_.PushData(std::to_string(k) + ":" + std::string(64 * 1024, 'x'));
  }
  // Nothing has been read from this connection since its head, so the whole burst was pushed
  // against a client that stood still.
  for (int k = 0; k < kFrames; ++k) {
    std::string frame = slow.ReadUntil("\n\n", 20'000);
    ASSERT_NE(frame.find("data: " + std::to_string(k) + ":x"),
              std::string::npos)
        << k;
  }
}

// Checks a chunked response body as it comes, without holding it: its
// first frame must be `head`, `size` bytes of PatternByte, then `tail`
// (comment lines before it are skipped).
class LargeFrameCheck {
 public:
  // `head` and `tail` are the literal text around the pattern, with the "data: " prefix and the
  // blank line that ends the frame included.
  LargeFrameCheck(std::string head, uint64_t size, std::string tail)
      : head_(std::move(head)), size_(size), tail_(std::move(tail)) {}

  // False once the bytes differ from the frame.
  bool Feed(std::string_view in) {
    while (!in.empty()) {
      if (left_ > 0) {
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
        if (!body(in.substr(0, n))) return false;
        left_ -= n;
        in.remove_prefix(n);
        // The line end is due once the chunk's data is used up, which may be several calls after
        // its size line was read.
        if (left_ == 0) crlf_ = 2;
      } else if (crlf_ > 0) {
        --crlf_;
        in.remove_prefix(1);
      } else {
        size_line_ += in.front();
        in.remove_prefix(1);
        if (size_line_.ends_with("\r\n")) {
          // Chunk sizes are hexadecimal; the conversion stops by itself at the carriage return.
          left_ = std::strtoull(size_line_.c_str(), nullptr, 16);
          size_line_.clear();
        }
      }
    }
    return true;
  }
  bool whole() const { return at_ == head_.size() + size_ + tail_.size(); }

 private:
  // Comments are skipped while no byte of the frame has matched yet. One starts at a colon and
  // ends with a blank line: in ": hi\n\n" the first newline follows 'i' and leaves the comment
  // open, the second follows a newline and closes it.
  bool body(std::string_view data) {
    for (char c : data) {
      if (at_ == 0 && (in_comment_ || c == ':')) {
        in_comment_ = !(c == '\n' && last_ == '\n');
        last_ = c;
        continue;
      }
      // A byte after the end of the frame counts as a difference. Testing whole() first also keeps
      // expected from indexing past the tail.
      if (whole() || c != expected(at_)) return false;
      ++at_;
    }
    return true;
  }
  // Maps an offset in the frame to its part. With a head of 10 bytes and a size of 4, offset 12 is
  // pattern byte 2 and offset 14 is the first byte of the tail.
  char expected(uint64_t i) const {
    if (i < head_.size()) return head_[i];
    i -= head_.size();
    if (i < size_) return testing_support::rererora::PatternByte(i);
    return tail_[i - size_];
  }

  const std::string head_;
  const uint64_t size_;
  const std::string tail_;
  uint64_t left_ = 0;  // of the chunk under way
  int crlf_ = 0;       // after a chunk's data
  std::string size_line_;
  uint64_t at_ = 0;  // into the frame
  bool in_comment_ = false;
  char last_ = 0;
};

// One large agent event goes through its relay held once (its text is the
// frame that goes out) and arrives whole; the relays beside it get every
// event, in order.
TEST_F(RoutesTest, ALargeEventIsHeldOnceAndHoldsUpNoOtherRelay) {
  // As Halvorn's main has it: a large block goes back to the system when
  // it is freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  constexpr uint64_t kLarge = uint64_t{48} << 20;
  constexpr int kSmall = 4;
  const std::string open =
      "GET /rererora/event?directory=/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Makes a filter that picks agent streams by the directory they asked for, so a push reaches
  // just those relays. The directory is captured by value because the filter outlives this call.
  auto to = [](std::string directory) {
    return [directory](const testing_support::rererora::Request& r) {
      return r.Query("directory") == directory;
    };
  };
  auto small_event = [](int n) {
    return R"({"directory":"/small","payload":{"type":"x.small","properties":{"n":)" +
           std::to_string(n) + "}}}";
  };
  std::vector<std::unique_ptr<http::RawConn>> small;
  for (int i = 0; i < kSmall; ++i) {
    small.push_back(std::make_unique<http::RawConn>(server_->port()));
    ASSERT_TRUE(small.back()->Send(fmt::format(fmt::runtime(open), "small")));
  }
  http::RawConn large(server_->port());
  ASSERT_TRUE(large.Send(fmt::format(fmt::runtime(open), "large")));
  ASSERT_EQ(http::HeadsStartingWith(small, "HTTP/1.1 200"), kSmall);
  ASSERT_THAT(large.ReadUntil("\r\n\r\n", 20'000),
              ::testing::StartsWith("HTTP/1.1 200"));
  ASSERT_TRUE(agent_.WaitForStreams(kSmall + 1));

  // One small event goes out before the large one and one after it; if the large frame blocked the
  // other relays, the second would not arrive.
  agent_.PushData(small_event(0), to("/small"));
  // The peak is reset and the baseline taken after the connections are up, so the growth measured
  // later belongs to the large event.
  testing_support::ResetPeakMemory();
  const int64_t before = testing_support::ResidentKiB();
  // The event is pushed as an opening, a generated pattern and a closing, so the test itself
  // builds no 48 MiB string that would count towards the peak.
  agent_.PushRaw(
      R"(data: {"directory":"/large","payload":{"type":"x.large","properties":{"text":")",
      to("/large"));
  agent_.PushPattern(kLarge, to("/large"));
  agent_.PushRaw("\"}}}\n\n", to("/large"));
  agent_.PushData(small_event(1), to("/small"));

  // The relay takes the event out of its wrapper: the directory and payload keys are gone, and two
  // braces close the frame where the agent sent three.
  LargeFrameCheck check(R"(data: {"type":"x.large","properties":{"text":")",
                        kLarge, "\"}}\n\n");
  const http::ReadLimit limit(120s);
  bool same = true;
  // Reads through a buffer of 64 KiB and checks each piece at once, since gathering the frame here
  // would add its size to the measured memory. One limit of 120 seconds covers the whole transfer.
  while (same && !check.whole()) {
    pollfd p{large.fd(), POLLIN, 0};
    if (::poll(&p, 1, limit.Left()) <= 0) break;
    char buf[64 * 1024];
    const ssize_t n = ::recv(large.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    same = check.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  const int64_t growth = testing_support::PeakResidentKiB() - before;
  EXPECT_TRUE(same);
  EXPECT_TRUE(check.whole());
  for (auto& s : small) {
    for (int n = 0; n < 2; ++n) {
      EXPECT_NE(s->ReadUntil("\n\n", limit.Left())
                    .find(R"(data: {"type":"x.small","properties":{"n":)" +
                          std::to_string(n) + "}}"),
                std::string::npos)
          << n;
    }
  }
  if (!testing_support::kAllocatorKeepsFreedMemory) {
    // The bound is 2 * 49152 = 98304 KiB. One copy of the event stays below it; a second full copy
    // held at the same time would reach it.
    EXPECT_LT(growth, int64_t{2} * (kLarge >> 10)) << "KiB";
  }
}

// Relays to clients that never read hold, together, no more than the
// server's bound on what waits for long-lived responses: one whose event
// does not fit is ended, and a client that reads still gets its events.
TEST_F(RoutesTest, RelaysToClientsThatNeverReadStayWithinTheServersBound) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  constexpr int kSlow = 50;
  constexpr uint64_t kEvent = uint64_t{8} << 20;  // 400 MiB for all of them
  const std::string open =
      "GET /rererora/global/event HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<http::RawConn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<http::RawConn>(server_->port(), 4096));
    ASSERT_TRUE(slow.back()->Send(open));
  }
  ASSERT_EQ(http::HeadsStartingWith(slow, "HTTP/1.1 200"), kSlow);
  ASSERT_TRUE(agent_.WaitForStreams(kSlow));

  testing_support::ResetPeakMemory();
  const int64_t before = testing_support::ResidentKiB();
  // Pushed without a filter, so every open relay gets the same 8 MiB event.
  agent_.PushRaw("data: ");
  agent_.PushPattern(kEvent);
  agent_.PushRaw("\n\n");
  // Each relay ends up holding its event or ended (its agent stream then
  // goes too).
  auto& server = server_->server();
  // Settled means that what the server holds covers a whole event for each stream still open.
  // Fifty streams would need 400 MiB, so relays have to be ended, which lowers the left side,
  // until the rest fit.
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return agent_.OpenStreams() * kEvent <= server.StreamBytes(); },
      120s));
  const int64_t growth = testing_support::PeakResidentKiB() - before;
  // 64 MiB, one event of 8 MiB that may be over it, and 1 MiB for small overhead: 73 MiB in all.
  EXPECT_LE(server.StreamBytes(), (uint64_t{64} << 20) + kEvent + (1 << 20));

  // A client that reads gets its events meanwhile.
  const size_t held = agent_.OpenStreams();
  http::RawConn reader(server_->port());
  ASSERT_TRUE(reader.Send(open));
  ASSERT_THAT(reader.ReadUntil("\r\n\r\n", 20'000),
              ::testing::StartsWith("HTTP/1.1 200"));
  ASSERT_TRUE(agent_.WaitForStreams(held + 1));
  agent_.PushData("after");
  EXPECT_NE(reader.ReadUntil("data: after\n\n", 20'000), "");
  if (!testing_support::kAllocatorKeepsFreedMemory) {
    // 160 MiB is well under the 400 MiB that fifty separately held events would take.
    EXPECT_LT(growth, int64_t{160} << 10) << "KiB";
  }
}

// A relay whose client reads keeps its stream and gets every event, large
// ones too, while relays to clients that never read fill the server's bound
// with larger events: those holding the most are ended instead.
TEST_F(RoutesTest, AReadingRelayGetsEveryEventWhileNonReadersFillTheBound) {
  // Ten events of 8 MiB make 80 MiB, more than the 64 MiB checked below, so not all slow relays
  // can keep theirs.
  constexpr int kSlow = 10;
  constexpr uint64_t kSlowEvent = uint64_t{8} << 20;
  const std::string open =
      "GET /rererora/event?directory=/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto to = [](std::string directory) {
    return [directory](const testing_support::rererora::Request& r) {
      return r.Query("directory") == directory;
    };
  };
  std::vector<std::unique_ptr<http::RawConn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<http::RawConn>(server_->port(), 4096));
    ASSERT_TRUE(slow.back()->Send(fmt::format(fmt::runtime(open), "slow")));
  }
  http::RawConn reader(server_->port());
  ASSERT_TRUE(reader.Send(fmt::format(fmt::runtime(open), "reader")));
  ASSERT_EQ(http::HeadsStartingWith(slow, "HTTP/1.1 200"), kSlow);
  ASSERT_THAT(reader.ReadUntil("\r\n\r\n", 20'000),
              ::testing::StartsWith("HTTP/1.1 200"));
  ASSERT_TRUE(agent_.WaitForStreams(kSlow + 1));
  // Sends one event of `size` pattern bytes to the relays of one directory. The same directory
  // goes into the event's text, as the event route reads it from there.
  auto push = [&](uint64_t size, const std::string& directory) {
    agent_.PushRaw(R"(data: {"directory":")" + directory +
                       R"(","payload":{"type":"x.big","properties":{"text":")",
                   to(directory));
    agent_.PushPattern(size, to(directory));
    agent_.PushRaw("\"}}}\n\n", to(directory));
  };
  push(kSlowEvent, "/slow");
  auto& server = server_->server();
  // The slow relays hold their events, or have been ended for room.
  ASSERT_TRUE(testing_support::Eventually(
      [&] {
        // The one taken off is the reader's stream, which has been sent nothing yet and so holds
        // no event.
        return (agent_.OpenStreams() - 1) * kSlowEvent <= server.StreamBytes();
      },
      120s));
  EXPECT_LE(server.StreamBytes(), uint64_t{64} << 20);

  const http::ReadLimit limit(120s);
  // At most 5 MiB waits for the reader while a slow relay holds 8 MiB, so when room is needed the
  // slow ones are the largest holders.
  for (uint64_t size : {uint64_t{1} << 20, uint64_t{5} << 20}) {
    push(size, "/reader");
    LargeFrameCheck check(R"(data: {"type":"x.big","properties":{"text":")",
                          size, "\"}}\n\n");
    // Reading goes on as the event arrives, which is what sets this relay apart from the slow
    // ones.
    bool same = true;
    while (same && !check.whole()) {
      pollfd p{reader.fd(), POLLIN, 0};
      if (::poll(&p, 1, limit.Left()) <= 0) break;
      char buf[64 * 1024];
      const ssize_t n = ::recv(reader.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      same = check.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    EXPECT_TRUE(same) << size;
    EXPECT_TRUE(check.whole()) << size;
    // The event under way may come on top of the bound, so its size is allowed for.
    EXPECT_LE(server.StreamBytes(), (uint64_t{64} << 20) + size);
  }
  // A small event after both large ones shows that the stream itself survived, not just that their
  // bytes got through.
  agent_.PushData(
      R"({"directory":"/reader","payload":{"type":"x.after","properties":{}}})",
      to("/reader"));
  EXPECT_THAT(reader.ReadUntil("x.after", limit.Left()),
              ::testing::HasSubstr("x.after"));
}

TEST_F(RoutesTest, UpstreamRefusalEndsTheStreamWithoutFrames) {
  // The relay answers 200 with the event-stream type even though the agent refuses the call; to
  // the interface the refusal is a stream that ends without a frame.
  agent_.Answer("GET", "/global/event", Reply::Error(500, "down"));
  auto resp = Call("GET", "/rererora/event");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers["content-type"], "text/event-stream");
  EXPECT_EQ(resp.body, "");
}

TEST_F(RoutesTest, CliLoginEventsReachTheHubAndCredentialsStayOutOfLogs) {
  auto ev = Subscribe("/rererora/event");
  ASSERT_TRUE(agent_.WaitForStreams(1));

  auto reg = Call("POST", "/rererora/cli/registration_async",
                  R"({"source":"gh","action":"login"})");
  EXPECT_EQ(reg.status, 200);
  EXPECT_EQ(reg.body, R"({"code":0,"message":"success","result":null})");
  // The id is made while the request is handled, so the test takes it from the header the agent
  // received. The events below must carry it to be matched with this login.
  std::string rid =
      agent_.Requests("POST", "/cli/registration_async")[0].Header(
          "x-kestov-request-id");

  // An unknown request id finishing produces nothing.
  agent_.PushEvent(
      "/ws", "cli.updated",
      {{"info", {{"id", "c"}, {"requestID", "other"}, {"finish", "stop"}}}});
  agent_.PushEvent("/ws", "cli.part.updated",
                   {{"part",
                     {{"id", "p"},
                      {"requestID", rid},
                      {"type", "url"},
                      {"text", "https://login"}}}});
  agent_.PushEvent(
      "/ws", "cli.updated",
      {{"info", {{"id", "c"}, {"requestID", rid}, {"finish", "stop"}}}});
  // A marker text that nothing else writes, so finding it in the logs can only mean that the
  // credentials were logged.
  const std::string secret = "c2CnqoI8SCZpN2opufA=";
  agent_.PushEvent("/ws", "message.part.updated",
                   {{"part",
                     {{"id", "p2"},
                      {"sessionID", "s"},
                      {"messageID", "m"},
                      {"type", "cli-auth-config"},
                      {"text", secret},
                      {"source", "gh"}}}});
  // The relay passes on all four events, the one with the unknown id too, while the hub gets three
  // messages: the login address, the success of the finished request and the success of the
  // upload.
  ASSERT_EQ(Read(ev, 4).size(), 4u);
  ASSERT_EQ(hub_->Wait(3).size(), 3u);
  // Set after the third hub message has come, which means the first upload is over; any earlier,
  // this failure could have hit that one.
  console_.Reply(testing_support::console::kCLIUploadPath, 500, "no");
  agent_.PushEvent("/ws", "message.part.updated",
                   {{"part",
                     {{"id", "p3"},
                      {"sessionID", "s"},
                      {"messageID", "m"},
                      {"type", "cli-auth-config"},
                      {"text", secret},
                      {"source", "gh"}}}});
  ASSERT_EQ(Read(ev, 1).size(), 1u);

  // The fourth message is the outcome of the second upload, which the console refused.
  auto got = hub_->Wait(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], json({{"type", "user.cli.url"},
                          {"properties", {{"url", "https://login"}}}}));
  EXPECT_EQ(got[1], json({{"type", "user.cli.success"},
                          {"properties", {{"message", "success"}}}}));
  EXPECT_EQ(got[2], got[1]);
  EXPECT_EQ(got[3],
            json({{"type", "user.cli.failed"},
                  {"properties", {{"message", "upload auth config failed"}}}}));
  auto stored = console_.CLIAuths();
  ASSERT_TRUE(stored.contains("gh"));
  EXPECT_EQ(stored["gh"]["fileName"], "auth.tar.gz");
  auto uploads = console_.RequestsFor(testing_support::console::kCLIUploadPath);
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ(json::parse(uploads[0].body)["fileContent"], secret);

  std::string logs = Logs();
  // The event's type must be in the logs: this proves that such frames are logged at all, and
  // without it the missing secret would prove nothing.
  EXPECT_NE(logs.find("cli-auth-config"), std::string::npos);
  EXPECT_EQ(logs.find(secret), std::string::npos);
}

// The HTTP status is 200 in each case, and the error travels in the body's code. For 61004 the
// agent's text is replaced by a message for the user; for 62000 it is kept.
TEST_F(RoutesTest, CliRoutesMapAgentErrors) {
  struct Case {
    Reply agent;
    std::string body;
    json want;
  } cases[] = {
      {Reply::Error(500, "not ready", 61004),
       R"({"source":"gh"})",
       {{"code", 61004},
        {"message", "请先发起一次对话，待环境就绪后再连接。"},
        {"result", nullptr}}},
      {Reply::Error(500, "odd", 62000),
       R"({"source":"gh"})",
       {{"code", 62000}, {"message", "odd"}, {"result", nullptr}}},
      {Reply::Json(true), "{", {{"code", -1}}},
  };
  for (auto& c : cases) {
    agent_.Answer("POST", "/cli/registration_async", c.agent);
    auto resp = Call("POST", "/rererora/cli/registration_async", c.body);
    EXPECT_EQ(resp.status, 200);
    json got = json::parse(resp.body);
    // A case that names just a code compares just the code. This is the malformed body, where the
    // agent double would have answered well, so the -1 comes from the route.
    if (c.want.size() == 1) got = {{"code", got["code"]}};
    EXPECT_EQ(got, c.want) << resp.body;
  }

  // The console refusing the deletion does not stop the close.
  auto closed = Call("POST", "/rererora/cli/close", R"({"source":"nothing"})");
  EXPECT_EQ(closed.body, R"({"code":0,"message":"success","result":null})");
  EXPECT_EQ(agent_.Count("POST", "/cli/close"), 1u);
}

TEST_F(RoutesTest, PromptChecksAndListFilters) {
  agent_.PutSession(FakeAgent::MakeSession("ses_1", "/p", "T"));
  auto empty =
      Call("POST", "/rererora/session/ses_1/prompt_async?directory=/p");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"success":false,"message":"EOF"})");
  // The missing body is found before the agent is called, so no half-made prompt gets there.
  EXPECT_EQ(agent_.Count("POST", "/session/{id}/prompt_async"), 0u);

  auto bad = Call("GET", "/rererora/session?limit=ten");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(
      bad.body,
      R"({"success":false,"message":"strconv.ParseInt: parsing \"ten\": invalid syntax"})");

  auto manual = Call("GET", "/rererora/session?source=Manual");
  // With a session stored the filter still matches nothing, and the answer is an empty array, not
  // null.
  EXPECT_EQ(manual.body, "[]");
  auto created = Call("POST", "/rererora/session");
  EXPECT_EQ(created.status, 200) << created.body;
  // A creation request without a body is sent to the agent as an empty object.
  EXPECT_EQ(json::parse(agent_.LastRequest().body), json::object());
}

TEST_F(RoutesTest, TaskListNeedsTheSchedulerAndLeavesOutRunSessions) {
  // Read as seconds, 3000 and 1000 lie on either side of the job's 2000000 ms, which gives the
  // order checked below. The run's session, at 4000, would come first if it were listed in its own
  // right.
  agent_.PutSession(FakeAgent::MakeSession("ses_a", "/p", "A", 3000));
  agent_.PutSession(FakeAgent::MakeSession("ses_run", "/p", "Run", 4000));
  agent_.PutSession(FakeAgent::MakeSession("ses_b", "/p", "B", 1000));
  auto none = Call("GET", "/rererora/task");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body,
            R"({"success":false,"message":"scheduler is not ready"})");

  auto sched = std::make_shared<Jobs>();
  scheduler::Job job;
  job.id = "job1";
  job.name = "Daily";
  job.created_at = 1;
  job.state.latest_session_id = "ses_run";
  job.state.latest_session_updated_at_ms = 2000000;
  sched->jobs = {job};
  // The default scheduler belongs to the process; the fixture's destructor takes it out again.
  scheduler::SetDefault(sched);

  auto all =
      json::parse(Call("GET", "/w/ws_p/rererora/task?workspaceId=ws_q").body);
  ASSERT_EQ(all.size(), 3u) << all;
  // Both the path and the query name a workspace, and the one in the path wins.
  EXPECT_EQ(sched->asked, std::vector<std::string>{"ws_p"});
  EXPECT_EQ(all[0]["id"], "manual:ses_a");
  EXPECT_EQ(all[0]["session"]["source"], "manual");
  // The job stands in for its latest run: session id and update time come from the job's state.
  // The job is dumped and parsed again because its ordered JSON is another type than the one
  // compared here.
  EXPECT_EQ(
      all[1],
      json({{"id", "scheduled:job1"},
            {"type", "scheduled"},
            {"title", "Daily"},
            {"sessionId", "ses_run"},
            {"jobId", "job1"},
            {"updatedAtMs", 2000000},
            {"createdAtMs", 1},
            {"job", json::parse(base::DumpJson(base::OrderedJson(job)))}}));
  EXPECT_EQ(all[2]["id"], "manual:ses_b");

  // A limit of 0 gives no tasks and a negative one gives all three, so zero does not mean "no
  // limit".
  for (auto [limit, n] : {std::pair{"0", 0u}, {"-1", 3u}, {"2", 2u}}) {
    auto got = json::parse(
        Call("GET", std::string("/rererora/task?limit=") + limit).body);
    EXPECT_EQ(got.size(), n) << limit;
  }

  // Only a true abort reaches the scheduler.
  EXPECT_EQ(Call("POST", "/rererora/session/ses_a/abort?directory=/p").body,
            "true");
  // The first abort was answered true; from here the agent double answers false, so ses_b must be
  // missing from the recorded aborts.
  agent_.Answer("POST", "/session/{id}/abort", Reply::Json(false));
  EXPECT_EQ(Call("POST", "/rererora/session/ses_b/abort?directory=/p").body,
            "false");
  EXPECT_EQ(sched->aborted, std::vector<std::string>{"ses_a"});
}

}  // namespace
}  // namespace halvorn::apis::handler::session
