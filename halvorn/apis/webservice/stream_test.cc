#include "halvorn/apis/webservice/stream.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "halvorn/apis/webservice/testutil/testutil.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"

namespace halvorn::apis::webservice {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::Eventually;
using testutil::RawConn;
using testutil::TestServer;
using namespace std::chrono_literals;

// A route whose handler opens a stream and leaves it to the test: the
// streams by their query's id, and how many have ended.
class StreamRoute {
 public:
  explicit StreamRoute(Engine& engine) {
    engine.GET("/stream", [this](RequestContext& c) {
      c.Header("Content-Type", "text/event-stream");
      StreamOptions options;
      if (c.Query("keepalive") == "1") {
        options.keep_alive = 100ms;
        options.keep_alive_text = ": ka\n\n";
      }
      const size_t id = std::stoul(c.Query("id"));
      if (c.Query("ctx") == "own") {
        // A context of the handler's own, which the test ends.
        auto [ctx, cancel] = base::Context::WithCancel(c.Ctx());
        c.SetCtx(ctx);
        std::lock_guard lock(mu_);
        cancels_[id] = std::move(cancel);
      }
      auto stream = OpenStream(c, options);
      ASSERT_TRUE(stream) << stream.error().message();
      (*stream)->OnEnd([this] { ++ended_; });
      std::lock_guard lock(mu_);
      streams_[id] = *stream;
    });
    engine.GET("/ok", [](RequestContext& c) { c.String(200, "ok"); });
  }

  size_t opened() const {
    std::lock_guard lock(mu_);
    return streams_.size();
  }
  int ended() const { return ended_.load(); }
  std::shared_ptr<ResponseStream> at(size_t i) const {
    std::lock_guard lock(mu_);
    return streams_.at(i);
  }
  // Ends the context of stream `i`, opened with ctx=own.
  void EndContext(size_t i) {
    std::lock_guard lock(mu_);
    cancels_.at(i)();
  }

 private:
  mutable std::mutex mu_;
  std::map<size_t, std::shared_ptr<ResponseStream>> streams_;
  std::map<size_t, base::CancelFunc> cancels_;
  std::atomic<int> ended_{0};
};

// The body of a chunked response as far as it has come.
std::string Unchunk(std::string_view raw) {
  std::string body;
  while (true) {
    size_t line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) break;
    size_t size = std::stoul(std::string(raw.substr(0, line_end)), nullptr, 16);
    if (raw.size() < line_end + 2 + size + 2) break;
    body += raw.substr(line_end + 2, size);
    raw.remove_prefix(line_end + 2 + size + 2);
  }
  return body;
}

// Many streams at once on a pool of two threads at most, half of them
// with a small body: every one is answered and fed in order, short
// requests pass meanwhile, no body stays held, and each way a stream can
// end (closed by its producer, its client leaving or closing its sending
// side) ends it and lets its connection and threads go.
TEST(StreamTest, StreamsHoldNoThreadAndEndEveryWay) {
  constexpr int kStreams = 120;
  testing_support::RaiseDescriptorLimit(2 * kStreams + 256);
  Engine engine;
  StreamRoute route(engine);
  ServerOptions opts;
  opts.threads = 1;
  opts.max_threads = 2;
  opts.max_body_memory = 1 << 20;  // 4 small bodies of 64 KiB
  TestServer server(engine, opts);
  ASSERT_THAT(testutil::RawExchange(server.port(), "GET /ok HTTP/1.0\r\n\r\n"),
              StartsWith("HTTP/1.0 200"));
  const int threads_before = testing_support::ThreadCount("log-writer");

  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<RawConn>(server.port()));
    std::string req =
        "GET /stream?id=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n";
    req += i % 2 ? "Content-Length: 65536\r\n\r\n" + std::string(65536, 'b')
                 : "\r\n";
    ASSERT_TRUE(clients.back()->Send(req));
    ASSERT_THAT(clients.back()->ReadUntil("\r\n\r\n", 20'000),
                StartsWith("HTTP/1.1 200"))
        << i;
  }
  RawConn old(server.port());
  ASSERT_TRUE(old.Send("GET /stream?id=" + std::to_string(kStreams) +
                       " HTTP/1.0\r\n\r\n"));
  ASSERT_THAT(old.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.0 200"));
  ASSERT_TRUE(
      Eventually([&] { return route.opened() == size_t{kStreams + 1}; }));
  EXPECT_THAT(testutil::RawExchange(server.port(), "GET /ok HTTP/1.0\r\n\r\n"),
              StartsWith("HTTP/1.0 200"));
  EXPECT_TRUE(Eventually(
      [&] { return server.server().Bodies() == Server::BodyLoad{}; }));
  EXPECT_LE(testing_support::ThreadCount("log-writer"),
            threads_before + static_cast<int>(opts.max_threads));

  // Frames from another thread arrive in order, in chunks (as they are, on
  // HTTP/1.0).
  std::string frames;
  for (int k = 0; k < 5; ++k) {
    std::string frame = "data: " + std::to_string(k) + "\n\n";
    frames += frame;
    for (size_t i = 0; i <= kStreams; ++i)
      ASSERT_TRUE(route.at(i)->Send(frame));
  }
  for (int i = 0; i < kStreams; ++i) {
    std::string raw;
    while (Unchunk(raw).size() < frames.size()) {
      std::string more = clients[i]->ReadUntil("\r\n", 20'000);
      ASSERT_FALSE(more.empty()) << i;
      raw += more;
    }
    EXPECT_EQ(Unchunk(raw), frames) << i;
  }
  EXPECT_EQ(old.ReadUntil(frames, 20'000), frames);

  // Closed by the producer: the last chunk, then the connection closes.
  // Left, or half-closed: the stream ends on the server.
  for (int i = 0; i < kStreams; ++i) {
    switch (i % 3) {
      case 0:
        route.at(i)->Close();
        EXPECT_EQ(clients[i]->ReadUntil("0\r\n\r\n", 20'000), "0\r\n\r\n");
        EXPECT_TRUE(clients[i]->WaitClosed(20'000));
        break;
      case 1:
        clients[i].reset();
        break;
      case 2:
        ::shutdown(clients[i]->fd(), SHUT_WR);
        EXPECT_TRUE(clients[i]->WaitClosed(20'000));
        break;
    }
  }
  route.at(kStreams)->Close();
  EXPECT_TRUE(old.WaitClosed(20'000));
  EXPECT_TRUE(Eventually([&] { return route.ended() == kStreams + 1; }));
  EXPECT_FALSE(route.at(1)->Send("data: late\n\n"));
  clients.clear();
  EXPECT_TRUE(
      Eventually([&] { return server.server().ConnectionCount() == 0; }));
  EXPECT_TRUE(Eventually([&] {
    return testing_support::ThreadCount("log-writer") <= threads_before;
  }));
}

// A stream's body goes with its handler: a thousand streams that each came
// with 64 KiB hold neither the budget nor the memory of their bodies.
TEST(StreamTest, StreamsHoldNoMemoryOfTheirBodies) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  constexpr int kStreams = 1000;
  constexpr int64_t kBodyKiB = 64;
  testing_support::RaiseDescriptorLimit(2 * kStreams + 256);
  Engine engine;
  StreamRoute route(engine);
  ServerOptions opts;
  opts.max_body_memory = 4 << 20;  // bodies are read 16 at a time
  TestServer server(engine, opts);
  const std::string body(kBodyKiB * 1024, 'b');
  auto open = [&](int id) {
    auto client = std::make_unique<RawConn>(server.port());
    EXPECT_TRUE(client->Send("GET /stream?id=" + std::to_string(id) +
                             " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_THAT(client->ReadUntil("\r\n\r\n", 20'000),
                StartsWith("HTTP/1.1 200"));
    return client;
  };
  (void)open(kStreams);  // the server's first allocations
  const int64_t before = testing_support::ResidentKiB();
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < kStreams; ++i) clients.push_back(open(i));
  EXPECT_TRUE(Eventually(
      [&] { return server.server().Bodies() == Server::BodyLoad{}; }));
  const int64_t grown = testing_support::ResidentKiB() - before;
  EXPECT_LT(grown, kStreams * kBodyKiB / 2) << grown << " KiB";
}

// A quiet stream sends its keep-alive text before anything else; frames
// then follow it.
TEST(StreamTest, AQuietStreamSendsItsKeepAlive) {
  Engine engine;
  StreamRoute route(engine);
  TestServer server(engine);
  RawConn client(server.port());
  ASSERT_TRUE(
      client.Send("GET /stream?id=0&keepalive=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_THAT(client.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(client.ReadUntil("\n\n\r\n", 20'000), HasSubstr(": ka\n\n"));
  ASSERT_TRUE(Eventually([&] { return route.opened() == size_t{1}; }));
  ASSERT_TRUE(route.at(0)->Send("data: x\n\n"));
  std::string next;
  do {
    next = client.ReadUntil("\n\n\r\n", 20'000);
    ASSERT_FALSE(next.empty());
  } while (next.find("data: x") == std::string::npos);
}

// A client that does not read falls behind: its producer is told so and
// told again once the client has caught up; one that never reads is cut off
// at the write time limit, and its producer learns it from Send.
TEST(StreamTest, AClientThatDoesNotReadFallsBehindAndIsCutOff) {
  Engine engine;
  StreamRoute route(engine);
  TestServer server(engine);
  ServerOptions short_writes;
  short_writes.write_timeout = 1s;
  TestServer impatient(engine, short_writes);
  RawConn reader(server.port()), stalled(impatient.port());
  for (RawConn* c : {&reader, &stalled}) {
    ASSERT_TRUE(c->Send(std::string("GET /stream?id=") +
                        (c == &reader ? "0" : "1") +
                        " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_THAT(c->ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 200"));
  }
  ASSERT_TRUE(Eventually([&] { return route.opened() == size_t{2}; }));
  // More than the sockets' buffers take: the rest waits in the queue.
  const std::string frame = "data: " + std::string(64 * 1024, 'f') + "\n\n";
  for (int sent = 0; sent < 512; ++sent) {
    ASSERT_TRUE(route.at(0)->Send(frame));
  }
  EXPECT_TRUE(route.at(0)->Behind());
  // The stalled client's stream may end (a second after its first write
  // stalls) before a starved test has queued them all.
  for (int sent = 0; sent < 512 && route.at(1)->Send(frame); ++sent) {
  }
  std::atomic<bool> caught_up{false};
  route.at(0)->WhenCaughtUp([&] { caught_up = true; });
  EXPECT_FALSE(caught_up.load());
  for (int read = 0; read < 512; ++read) {
    ASSERT_FALSE(reader.ReadUntil("\n\n", 20'000).empty()) << read;
  }
  EXPECT_TRUE(Eventually([&] { return caught_up.load(); }));
  // The stalled client's stream ends; its producer's next frame is refused.
  EXPECT_TRUE(Eventually([&] { return route.ended() == 1; }));
  EXPECT_FALSE(route.at(1)->Send(frame));
  EXPECT_TRUE(route.at(0)->Send("data: more\n\n"));
}

// What waits for all clients together stays within the server's bound,
// however many clients take frames of their own: past it, the clients
// holding the most (those that do not read) are ended to make room, never
// one within its share (the bound over the clients), and a client that
// reads gets every frame. All of it goes when the clients do.
TEST(StreamTest, WhatAllClientsHoldIsBoundedAcrossThem) {
  constexpr int kHeavy = 56, kLight = 8, kStalled = kHeavy + kLight;
  constexpr size_t kLimit = 16 << 20;
  constexpr size_t kFrame = 64 * 1024;
  testing_support::RaiseDescriptorLimit(2 * kStalled + 256);
  Engine engine;
  StreamRoute route(engine);
  ServerOptions opts;
  opts.max_stream_memory = kLimit;
  TestServer server(engine, opts);
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i <= kStalled; ++i) {
    clients.push_back(
        std::make_unique<RawConn>(server.port(), i < kStalled ? 4096 : 0));
    ASSERT_TRUE(clients.back()->Send("GET /stream?id=" + std::to_string(i) +
                                     " HTTP/1.0\r\n\r\n"));
    ASSERT_THAT(clients.back()->ReadUntil("\r\n\r\n", 20'000),
                StartsWith("HTTP/1.0 200"));
  }
  ASSERT_TRUE(
      Eventually([&] { return route.opened() == size_t{kStalled + 1}; }));
  int made = 0;
  auto fresh = [&] {
    std::string frame = "data: " + std::to_string(made++) + ":";
    frame.resize(kFrame, 'f');
    return base::SharedBytes(frame + "\n\n");
  };
  // The light clients hold a frame each, within their share.
  for (int i = kHeavy; i < kStalled; ++i)
    ASSERT_TRUE(route.at(i)->Offer(fresh()));
  {
    // More than the kernel takes for a client that does not read, held
    // once for all the heavy ones.
    base::SharedBytes filler(std::string(8 << 20, 'z'));
    for (int i = 0; i < kHeavy; ++i) ASSERT_TRUE(route.at(i)->Offer(filler));
    EXPECT_LE(server.server().StreamBytes(), (9u << 20));
  }
  // Then frames of their own, far past the bound.
  for (int i = 0; i < kHeavy; ++i) {
    for (int k = 0; k < 16 && route.at(i)->Offer(fresh()); ++k) {
    }
    EXPECT_LE(server.server().StreamBytes(), kLimit) << i;
  }
  EXPECT_GT(route.ended(), 0);
  EXPECT_LE(route.ended(), kHeavy);

  // The reader gets every frame, and a frame it holds costs the light
  // clients nothing more: they are still there.
  RawConn& reader = *clients[kStalled];
  for (int k = 0; k < 20; ++k) {
    base::SharedBytes frame = fresh();
    ASSERT_TRUE(route.at(kStalled)->Offer(frame)) << k;
    for (int i = kHeavy; i < kStalled && k == 0; ++i)
      EXPECT_TRUE(route.at(i)->Offer(frame)) << i;
    ASSERT_EQ(reader.ReadUntil("\n\n", 20'000), frame.view()) << k;
    EXPECT_LE(server.server().StreamBytes(), kLimit) << k;
  }

  clients.clear();
  EXPECT_TRUE(Eventually([&] { return route.ended() == kStalled + 1; }));
  EXPECT_EQ(server.server().StreamBytes(), 0u);
}

// What streams to clients that never read held goes back to the system
// soon after they end, also where the allocator would keep it: frames under
// its mmap threshold, freed between small blocks that stay, leave pages
// that only a trim returns.
TEST(StreamTest, MemoryGoesBackOnceStreamsEnd) {
  if (testing_support::kAllocatorKeepsFreedMemory)
    GTEST_SKIP() << "the sanitizer keeps freed memory";
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  constexpr int kStalled = 64, kFrames = 24;
  constexpr size_t kFrame = 96 * 1024;
  testing_support::RaiseDescriptorLimit(2 * kStalled + 256);
  Engine engine;
  StreamRoute route(engine);
  ServerOptions opts;
  opts.max_stream_memory = size_t{512} << 20;
  opts.return_freed_memory = true;
  TestServer server(engine, opts);
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < kStalled; ++i) {
    clients.push_back(std::make_unique<RawConn>(server.port(), 4096));
    ASSERT_TRUE(clients.back()->Send("GET /stream?id=" + std::to_string(i) +
                                     " HTTP/1.0\r\n\r\n"));
    ASSERT_THAT(clients.back()->ReadUntil("\r\n\r\n", 20'000),
                StartsWith("HTTP/1.0 200"));
  }
  ASSERT_TRUE(Eventually([&] { return route.opened() == size_t{kStalled}; }));
  const int64_t idle = testing_support::ResidentKiB();
  std::vector<std::string> kept;
  for (int k = 0; k < kFrames; ++k) {
    for (int i = 0; i < kStalled; ++i) {
      ASSERT_TRUE(route.at(i)->Send(std::string(kFrame, 'f')));
      kept.push_back(std::string(256, 'k'));
    }
  }
  const int64_t held = testing_support::ResidentKiB() - idle;
  EXPECT_GT(held, int64_t{100} << 10) << "KiB: the frames took little";
  clients.clear();
  ASSERT_TRUE(Eventually([&] { return route.ended() == kStalled; }));
  int64_t now = 0;
  Eventually(
      [&] {
        now = testing_support::ResidentKiB() - idle;
        return now < (16 << 10);
      },
      30s);
  EXPECT_LT(now, 16 << 10) << "KiB still held of " << held;
}

// Bytes the kernel holds to send on the server's side of the connection
// whose client is at local port `client_port` (/proc/net/tcp), -1 when it is
// not found.
int64_t ServerSendQueue(int server_port, int client_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  char local[16], remote[16];
  std::snprintf(local, sizeof local, ":%04X", server_port);
  std::snprintf(remote, sizeof remote, ":%04X", client_port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    if (from.ends_with(local) && to.ends_with(remote))
      return std::stoll(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return -1;
}

// The kernel holds little for a client that does not read: what is not
// written yet waits in the stream's queue, where it is bounded and shared,
// not in a send buffer that grows to megabytes for each such client (a
// thousand of them would take the memory all TCP sockets share).
TEST(StreamTest, TheKernelHoldsLittleForAClientThatDoesNotRead) {
  Engine engine;
  StreamRoute route(engine);
  TestServer server(engine);
  RawConn client(server.port(), 4096);
  ASSERT_TRUE(client.Send("GET /stream?id=0 HTTP/1.0\r\n\r\n"));
  ASSERT_THAT(client.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.0 200"));
  ASSERT_TRUE(Eventually([&] { return route.opened() == size_t{1}; }));
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&me), &len),
            0);
  ASSERT_TRUE(route.at(0)->Send(std::string(8 << 20, 'f')));
  // Until the kernel takes no more: the same for a few looks in a row (the
  // number of looks only ends a failing test).
  int64_t held = -1, last = -2;
  for (int look = 0, same = 0; same < 5 && look < 200; ++look) {
    std::this_thread::sleep_for(100ms);
    held = ServerSendQueue(server.port(), ntohs(me.sin_port));
    same = held > 0 && held == last ? same + 1 : 0;
    last = held;
  }
  EXPECT_LE(held, 512 * 1024);
}

// A shutdown ends the streams still open at once, without waiting for its
// grace to run out: they have no end of their own to wait for. Each
// producer is told, and the clients see their connections close.
TEST(StreamTest, AShutdownEndsOpenStreams) {
  Engine engine;
  StreamRoute route(engine);
  TestServer server(engine);
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(clients.back()->Send("GET /stream?id=" + std::to_string(i) +
                                     " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_THAT(clients.back()->ReadUntil("\r\n\r\n"),
                StartsWith("HTTP/1.1 200"));
  }
  ASSERT_TRUE(Eventually([&] { return route.opened() == size_t{3}; }));
  // A grace that ends only when a failing test gives up: the shutdown
  // returns once the streams have ended, while their clients still hold on.
  auto [grace, give_up] =
      base::Context::WithCancel(base::Context::Background());
  auto shutdown = std::async(std::launch::async,
                             [&] { return server.server().Shutdown(grace); });
  const bool ended = shutdown.wait_for(20s) == std::future_status::ready;
  give_up();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(shutdown.get());
  EXPECT_EQ(route.ended(), 3);
  EXPECT_FALSE(route.at(0)->Send("data: after\n\n"));
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed(20'000));
}

// A stream whose request's context ends (here one its handler made) ends
// then, whether it waits for its next frame or for a client that does not
// read: its producer is told and its connection closes, long before the
// write time limit would have cut it off.
TEST(StreamTest, AnEndedContextEndsTheStream) {
  Engine engine;
  StreamRoute route(engine);
  ServerOptions opts;
  opts.write_timeout = std::chrono::hours(1);
  TestServer server(engine, opts);
  enum Case { kIdle, kWriting };
  std::vector<std::unique_ptr<RawConn>> clients;
  for (Case k : {kIdle, kWriting}) {
    clients.push_back(std::make_unique<RawConn>(server.port(), 4096));
    ASSERT_TRUE(
        clients.back()->Send("GET /stream?ctx=own&id=" + std::to_string(k) +
                             " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_THAT(clients.back()->ReadUntil("\r\n\r\n"),
                StartsWith("HTTP/1.1 200"));
  }
  ASSERT_TRUE(Eventually([&] { return route.opened() == size_t{2}; }));
  // Far more than the sockets' buffers take: the loop waits in a write.
  const std::string frame = "data: " + std::string(64 * 1024, 'f') + "\n\n";
  for (int sent = 0; sent < 256; ++sent) {
    ASSERT_TRUE(route.at(kWriting)->Send(frame));
  }
  for (Case k : {kIdle, kWriting}) {
    route.EndContext(k);
    EXPECT_TRUE(Eventually([&] { return route.ended() == k + 1; })) << k;
    EXPECT_FALSE(route.at(k)->Send("data: late\n\n")) << k;
  }
  EXPECT_TRUE(clients[kIdle]->WaitClosed(20'000));
  EXPECT_TRUE(
      Eventually([&] { return server.server().ConnectionCount() == 0; }));
}

}  // namespace
}  // namespace halvorn::apis::webservice
