#include "base/curl/pump.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "base/fd.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"

namespace base::curl {
namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;

// A loopback server on one thread: every request gets the head of a chunked
// reply, then what the test sends to all connections.
class StreamServer {
 public:
  StreamServer() : listen_(testing_support::ListenLoopback(&port_)) {
    int p[2];
    if (::pipe(p) == 0) {
      control_in_ = Fd(p[0]);
      control_out_ = Fd(p[1]);
    }
    thread_ = std::jthread([this] { run(); });
  }
  ~StreamServer() {
    command('q', "");
    thread_.join();
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/events";
  }
  // A chunk to every connection that has its head.
  void Send(std::string data) { command('s', std::move(data)); }
  // The end of every reply.
  void End() { command('s', "0\r\n\r\n", /*raw=*/true); }
  // Connections open, and those of them whose reply has begun.
  int open() const { return open_.load(); }
  int answered() const { return answered_.load(); }

 private:
  void command(char what, std::string data, bool raw = false) {
    {
      std::lock_guard lock(mu_);
      if (what == 's' && !raw) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        data = size + data + "\r\n";
      }
      queue_.push_back({what, std::move(data)});
    }
    (void)!::write(control_out_.get(), "x", 1);
  }

  void run() {
    struct Client {
      Fd fd;
      std::string in;
      bool answered = false;
    };
    std::deque<Client> clients;
    while (true) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0},
                              {control_in_.get(), POLLIN, 0}};
      for (auto& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd >= 0) {
          clients.push_back({Fd(fd), "", false});
          ++open_;
        }
      }
      if (fds[1].revents & POLLIN) {
        char sink[64];
        (void)!::read(control_in_.get(), sink, sizeof sink);
        std::deque<std::pair<char, std::string>> todo;
        {
          std::lock_guard lock(mu_);
          todo.swap(queue_);
        }
        for (auto& [what, data] : todo) {
          if (what == 'q') {
            ::close(listen_);
            return;
          }
          for (auto& c : clients) {
            if (c.answered)
              (void)!::send(c.fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
          }
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Client& c = clients[i - 2];
        char buf[4096];
        ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
        if (n <= 0) {
          c.fd.Reset();
          --open_;
          if (c.answered) --answered_;
          continue;
        }
        c.in.append(buf, static_cast<size_t>(n));
        if (!c.answered && c.in.find("\r\n\r\n") != std::string::npos) {
          static constexpr std::string_view kHead =
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
          (void)!::send(c.fd.get(), kHead.data(), kHead.size(), MSG_NOSIGNAL);
          c.answered = true;
          ++answered_;
        }
      }
      std::erase_if(clients, [](const Client& c) { return !c.fd.valid(); });
    }
  }

  int port_ = 0;
  int listen_;
  Fd control_in_, control_out_;
  std::mutex mu_;
  std::deque<std::pair<char, std::string>> queue_;
  std::atomic<int> open_{0};
  std::atomic<int> answered_{0};
  std::jthread thread_;
};

// One transfer's share of a test: what it received, and how it ended.
struct Read {
  std::mutex mu;
  std::string body;
  bool pause_next = false;  // the next body bytes pause the transfer
  bool paused = false;
  // When set: the bytes a round takes before the transfer yields the rest,
  // those of this round, and the most a round took.
  Pump* yield_on = nullptr;
  size_t yield_after = 0;
  size_t round_bytes = 0;
  size_t most_in_a_round = 0;
  int rounds = 0;
  bool ended = false;
  Status status;
  CURLcode result = CURLE_OK;

  std::string Body() {
    std::lock_guard lock(mu);
    return body;
  }
  bool Ended() {
    std::lock_guard lock(mu);
    return ended;
  }
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Read*>(user);
  std::lock_guard lock(r->mu);
  if (r->pause_next) {
    r->pause_next = false;
    r->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (r->yield_on != nullptr && r->round_bytes >= r->yield_after)
    return r->yield_on->Yield();
  r->round_bytes += size * n;
  r->body.append(data, size * n);
  return size * n;
}

// Starts a GET of `url` on `pump`, its bytes and end going to `read`.
std::shared_ptr<Pump::Job> Start(Pump& pump,
                                 const std::shared_ptr<SlotPool>& pool,
                                 const std::string& url, Read& read,
                                 const Context& ctx,
                                 std::function<bool()> after_round = nullptr) {
  auto t = std::make_unique<Transfer>(pool);
  EXPECT_TRUE(t->Configure({}));
  EXPECT_TRUE(t->SetURL(url));
  curl_easy_setopt(t->easy(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(t->easy(), CURLOPT_WRITEDATA, &read);
  EXPECT_TRUE(t->Start());
  auto job = pump.Adopt(std::move(t), ctx,
                        {.after_round =
                             [&read, after_round] {
                               {
                                 std::lock_guard lock(read.mu);
                                 ++read.rounds;
                                 read.most_in_a_round = std::max(
                                     read.most_in_a_round, read.round_bytes);
                                 read.round_bytes = 0;
                               }
                               return after_round ? after_round() : true;
                             },
                         .done =
                             [&read](Transfer& t, Status st) {
                               std::lock_guard lock(read.mu);
                               read.ended = true;
                               read.status = std::move(st);
                               read.result = t.result();
                             }});
  EXPECT_TRUE(job) << job.error().message();
  return job ? *job : nullptr;
}

// Many transfers share the pump's one thread: each gets every chunk in
// order while the others wait, and each ends when its reply does.
TEST(PumpTest, ManyTransfersShareOneThread) {
  constexpr int kReads = 150;
  testing_support::RaiseDescriptorLimit(4 * kReads + 256);
  StreamServer server;
  auto pool =
      std::make_shared<SlotPool>(SlotPool::Options{.max_idle_per_key = 0});
  Pump pump;
  std::deque<Read> reads(kReads);
  std::vector<std::shared_ptr<Pump::Job>> jobs;
  const int threads_before = testing_support::ThreadCount();
  for (auto& r : reads) {
    jobs.push_back(Start(pump, pool, server.Url(), r, Context::Background()));
  }
  ASSERT_TRUE(Eventually([&] { return server.answered() == kReads; }));
  EXPECT_EQ(pump.Running(), size_t{kReads});
  EXPECT_EQ(testing_support::ThreadCount(), threads_before + 1);
  std::string want;
  for (int k = 0; k < 5; ++k) {
    std::string chunk = "event " + std::to_string(k) + "\n";
    want += chunk;
    server.Send(chunk);
  }
  for (auto& r : reads) {
    EXPECT_TRUE(Eventually([&] { return r.Body() == want; })) << r.Body();
  }
  server.End();
  for (auto& r : reads) {
    ASSERT_TRUE(Eventually([&] { return r.Ended(); }));
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.result, CURLE_OK);
  }
  EXPECT_EQ(pump.Running(), 0u);
}

// A transfer ends as soon as its context does, or its owner stops it after
// a round: its connection closes, the others go on.
TEST(PumpTest, ACancelledOrStoppedTransferEndsAtOnce) {
  StreamServer server;
  auto pool =
      std::make_shared<SlotPool>(SlotPool::Options{.max_idle_per_key = 0});
  Pump pump;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Read cancelled, stopped, kept;
  std::atomic<bool> stop{false};
  Start(pump, pool, server.Url(), cancelled, ctx);
  Start(pump, pool, server.Url(), stopped, Context::Background(),
        [&] { return !stop.load(); });
  Start(pump, pool, server.Url(), kept, Context::Background());
  ASSERT_TRUE(Eventually([&] { return server.answered() == 3; }));
  server.Send("first\n");
  ASSERT_TRUE(Eventually([&] { return kept.Body() == "first\n"; }));

  cancel();
  ASSERT_TRUE(Eventually([&] { return cancelled.Ended(); }));
  ASSERT_FALSE(cancelled.status);
  EXPECT_TRUE(cancelled.status.error().Is(kCanceled));
  stop = true;
  server.Send("second\n");
  ASSERT_TRUE(Eventually([&] { return stopped.Ended(); }));
  EXPECT_TRUE(stopped.status);
  EXPECT_TRUE(Eventually([&] { return server.open() == 1; }));
  EXPECT_TRUE(Eventually([&] { return kept.Body() == "first\nsecond\n"; }));
  EXPECT_FALSE(kept.Ended());
}

// A transfer paused by its write callback takes nothing until its owner
// resumes it on the pump's thread; then what waited comes, in order.
TEST(PumpTest, APausedTransferResumesWherePaused) {
  StreamServer server;
  auto pool =
      std::make_shared<SlotPool>(SlotPool::Options{.max_idle_per_key = 0});
  Pump pump;
  Read r;
  auto job = Start(pump, pool, server.Url(), r, Context::Background());
  ASSERT_TRUE(Eventually([&] { return server.answered() == 1; }));
  server.Send("a\n");
  ASSERT_TRUE(Eventually([&] { return r.Body() == "a\n"; }));
  {
    std::lock_guard lock(r.mu);
    r.pause_next = true;
  }
  server.Send("b\n");
  server.Send("c\n");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(r.mu);
    return r.paused;
  }));
  EXPECT_EQ(r.Body(), "a\n");
  pump.Post(job,
            [](Transfer& t) { curl_easy_pause(t.easy(), CURLPAUSE_CONT); });
  EXPECT_TRUE(Eventually([&] { return r.Body() == "a\nb\nc\n"; })) << r.Body();
}

// A transfer that yields takes a large reply in short rounds, and what
// libcurl kept at each yield comes after, in order: nothing is lost or
// repeated, and the transfer ends as any other.
TEST(PumpTest, AYieldingTransferTakesALargeReplyInShortRounds) {
  StreamServer server;
  auto pool =
      std::make_shared<SlotPool>(SlotPool::Options{.max_idle_per_key = 0});
  Pump pump;
  Read yielding, other;
  yielding.yield_on = &pump;
  yielding.yield_after = 64 * 1024;
  Start(pump, pool, server.Url(), yielding, Context::Background());
  Start(pump, pool, server.Url(), other, Context::Background());
  ASSERT_TRUE(Eventually([&] { return server.answered() == 2; }));
  std::string large(8 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  server.Send(large);
  server.End();
  ASSERT_TRUE(Eventually([&] { return yielding.Ended() && other.Ended(); }));
  EXPECT_TRUE(yielding.Body() == large);
  EXPECT_TRUE(other.Body() == large);
  EXPECT_EQ(yielding.result, CURLE_OK);
  std::lock_guard lock(yielding.mu);
  // One write past the share at most (libcurl's buffer, 16 KiB).
  EXPECT_LE(yielding.most_in_a_round, size_t{64 + 16} << 10);
  EXPECT_GE(yielding.rounds, static_cast<int>(large.size() / (80 << 10)));
}

// Work a transfer's callback hands over runs on a helper: while it is held
// the other transfers go on, and the pump does nothing for its transfer:
// what its peer sends waits, and a post and its context's end wait for the
// work to return, then follow in order.
TEST(PumpTest, OffloadedWorkHoldsUpNoOtherTransfer) {
  StreamServer server;
  auto pool =
      std::make_shared<SlotPool>(SlotPool::Options{.max_idle_per_key = 0});
  Pump pump;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int working = 0;
  std::set<std::thread::id> work_threads;
  std::thread::id pump_thread;
  // Hands its work over on the first round that brings "big".
  auto offloading = [&](Read& r) {
    return [&, handed = false]() mutable {
      {
        std::lock_guard lock(mu);
        pump_thread = std::this_thread::get_id();
      }
      if (handed || r.Body().find("big") == std::string::npos) return true;
      handed = true;
      pump.Offload([&] {
        std::unique_lock lock(mu);
        work_threads.insert(std::this_thread::get_id());
        ++working;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      });
      return true;
    };
  };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Read cancelled, ending, other;
  auto cancelled_job =
      Start(pump, pool, server.Url(), cancelled, ctx, offloading(cancelled));
  Start(pump, pool, server.Url(), ending, Context::Background(),
        offloading(ending));
  Start(pump, pool, server.Url(), other, Context::Background());
  ASSERT_TRUE(Eventually([&] { return server.answered() == 3; }));

  server.Send("big\n");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return working == 2; }));
  }
  server.Send("more\n");
  ASSERT_TRUE(Eventually([&] { return other.Body() == "big\nmore\n"; }));
  bool posted = false;
  pump.Post(cancelled_job, [&](Transfer&) {
    std::lock_guard lock(cancelled.mu);
    posted = !cancelled.ended;
  });
  cancel();
  server.End();
  ASSERT_TRUE(Eventually([&] { return other.Ended(); }));
  EXPECT_EQ(cancelled.Body(), "big\n");
  EXPECT_EQ(ending.Body(), "big\n");
  EXPECT_FALSE(cancelled.Ended());
  EXPECT_FALSE(ending.Ended());

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return cancelled.Ended() && ending.Ended(); }));
  EXPECT_TRUE(posted);
  ASSERT_FALSE(cancelled.status);
  EXPECT_TRUE(cancelled.status.error().Is(kCanceled));
  EXPECT_EQ(ending.Body(), "big\nmore\n");
  EXPECT_TRUE(ending.status);
  EXPECT_EQ(ending.result, CURLE_OK);
  EXPECT_EQ(work_threads.size(), 2u);
  EXPECT_FALSE(work_threads.contains(pump_thread));
  EXPECT_EQ(pump.Running(), 0u);
}

// Offloaded work that throws (memory it could not have) ends its own
// transfer with the reason, on a helper as on the pump's thread when the
// work runs in `done`; the process and the other transfers go on.
TEST(PumpTest, OffloadedWorkThatThrowsEndsOnlyItsTransfer) {
  StreamServer server;
  auto pool =
      std::make_shared<SlotPool>(SlotPool::Options{.max_idle_per_key = 0});
  Pump pump;
  Read failing, other;
  Start(pump, pool, server.Url(), failing, Context::Background(),
        [&, handed = false]() mutable {
          if (handed || failing.Body().find("big") == std::string::npos)
            return true;
          handed = true;
          pump.Offload([] { throw std::bad_alloc(); });
          return true;
        });
  Start(pump, pool, server.Url(), other, Context::Background());
  ASSERT_TRUE(Eventually([&] { return server.answered() == 2; }));
  server.Send("big\n");
  ASSERT_TRUE(Eventually([&] { return failing.Ended(); }));
  ASSERT_FALSE(failing.status);
  EXPECT_NE(failing.status.error().message().find("bad_alloc"),
            std::string::npos)
      << failing.status.error().message();
  server.Send("more\n");
  ASSERT_TRUE(Eventually([&] { return other.Body() == "big\nmore\n"; }));
  EXPECT_FALSE(other.Ended());
  // Outside a round, the work runs at once and what it throws goes no
  // further.
  pump.Offload([] { throw std::bad_alloc(); });
  server.End();
  ASSERT_TRUE(Eventually([&] { return other.Ended(); }));
  EXPECT_TRUE(other.status);
  EXPECT_EQ(pump.Running(), 0u);
}

// Transfers that end in their first round (here a scheme libcurl may not
// use fails at once) race their adoption: each still ends once, none whose
// context ended before its adoption does any work, and a context that ends
// after the pump has gone reaches nothing of it.
TEST(PumpTest, TransfersEndingAtOnceLeaveNothingBehind) {
  constexpr int kJobs = 400;
  auto pool =
      std::make_shared<SlotPool>(SlotPool::Options{.max_idle_per_key = 0});
  std::deque<Read> reads(kJobs);
  std::vector<std::pair<Context, CancelFunc>> contexts;
  std::vector<std::shared_ptr<Pump::Job>> jobs;
  // On the heap, as its owners keep it: a use after its end shows.
  auto pump = std::make_unique<Pump>();
  for (int i = 0; i < kJobs; ++i) {
    contexts.push_back(Context::WithCancel(Context::Background()));
    if (i % 10 == 0) contexts.back().second();
    jobs.push_back(Start(*pump, pool, "ftp://127.0.0.1:1/events",
                         reads[static_cast<size_t>(i)], contexts.back().first));
  }
  for (auto& r : reads) ASSERT_TRUE(Eventually([&] { return r.Ended(); }));
  EXPECT_EQ(pump->Running(), 0u);
  pump.reset();
  int cancelled = 0, failed = 0;
  for (auto& r : reads) {
    cancelled += !r.status && r.status.error().Is(kCanceled) && r.rounds == 0;
    failed += r.status && r.result == CURLE_UNSUPPORTED_PROTOCOL;
  }
  EXPECT_EQ(cancelled, kJobs / 10);
  EXPECT_EQ(failed, kJobs - kJobs / 10);
  // Their owners still hold the jobs when the contexts end.
  for (auto& [ctx, cancel] : contexts) cancel();
}

// A pump destroyed with transfers running ends them without their `done`,
// and closes their connections.
TEST(PumpTest, DestroyedWithTransfersRunning) {
  StreamServer server;
  auto pool =
      std::make_shared<SlotPool>(SlotPool::Options{.max_idle_per_key = 0});
  Read a, b;
  {
    Pump pump;
    Start(pump, pool, server.Url(), a, Context::Background());
    Start(pump, pool, server.Url(), b, Context::Background());
    ASSERT_TRUE(Eventually([&] { return server.open() == 2; }));
  }
  EXPECT_FALSE(a.Ended());
  EXPECT_FALSE(b.Ended());
  EXPECT_TRUE(Eventually([&] { return server.open() == 0; }));
}

}  // namespace
}  // namespace base::curl
