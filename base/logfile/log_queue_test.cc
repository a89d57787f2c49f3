/*
 * Runs LogQueue against recording or blocking sinks to check order, batching, flushing, bounded
 * capacity and shutdown. The sink runs on the writer thread while the test thread reads the
 * results, so what they share is behind a mutex or atomic. The sinks refer to locals of the test,
 * which are declared before the queue and so outlive it.
 */
#include "base/logfile/log_queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/main/eventually.h"

namespace base::logfile {
namespace {

using namespace std::chrono_literals;

// What a sink was handed, batch by batch.
struct Recorder {
  std::mutex mu;
  std::vector<std::vector<std::string>> batches;
  LogQueue::Sink Sink() {
    return [this](std::span<const LogLine> lines) {
      std::vector<std::string> b;
      // The texts are copied because the span is lent just for the call.
      for (const auto& l : lines) b.push_back(l.text);
      std::lock_guard g(mu);
      batches.push_back(std::move(b));
    };
  }
  std::vector<std::string> All() {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  size_t Batches() {
    std::lock_guard g(mu);
    return batches.size();
  }
};

// Linux lists one entry per live thread of the process in this directory.
size_t ThreadCount() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(LogQueueTest, LinesFromManyThreadsArriveInOrderAndFlushWaitsForThem) {
  Recorder rec;
  LogQueue q(rec.Sink(), {.linger = 1ms, .batch_lines = 64});
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kLines; ++i) q.Push({fmt::format("{} {}", t, i)});
    });
  }
  for (auto& th : threads) th.join();
  q.Flush();
  std::vector<int> next(kThreads, 0);
  auto all = rec.All();
  ASSERT_EQ(all.size(), size_t(kThreads * kLines));
  for (const auto& line : all) {
    int t, i;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2);
    // Lines of different threads may interleave, but each thread's own numbers must rise without
    // gaps.
    EXPECT_EQ(i, next[t]++) << line;
  }
  EXPECT_LT(rec.Batches(), all.size()) << "lines were not batched";
}

TEST(LogQueueTest, AFullBatchOrAFlushDoesNotWaitForTheLinger) {
  Recorder rec;
  // A linger no test outlasts: only a full batch or the flush can end it.
  LogQueue q(rec.Sink(), {.linger = std::chrono::hours(1), .batch_lines = 3});
  for (int i = 0; i < 3; ++i) q.Push({std::to_string(i)});
  EXPECT_TRUE(testing_support::Eventually([&] {
    return rec.All().size() >= 3;
  })) << "the full batch waits for the linger";
  EXPECT_EQ(rec.All().size(), 3u);
  // One line does not fill a batch of three, so without the flush it would sit out the hour.
  q.Push({"3"});
  auto flushed = std::async(std::launch::async, [&] { q.Flush(); });
  // The wait is bounded so that a stuck flush fails the test. The future's destructor would
  // otherwise block until Flush returned.
  const bool returned = flushed.wait_for(20s) == std::future_status::ready;
  if (!returned) q.Stop();  // ends the linger, so that the flush returns
  EXPECT_TRUE(returned) << "the flush waits for the linger";
  EXPECT_EQ(rec.All(), (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(LogQueueTest, PushWaitsForRoomWhenBounded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> seen{0};
  std::atomic<bool> entered{false};
  LogQueue q(
      [&](std::span<const LogLine> lines) {
        entered = true;
        released.wait();
        seen += static_cast<int>(lines.size());
      },
      {.capacity = 2});
  q.Push({"a"});  // taken by the writer, which then blocks in the sink
  while (!entered) std::this_thread::yield();
  // The writer has already taken "a" out of the queue, so "b" and "c" fill the capacity of 2 and
  // "d" has to wait.
  q.Push({"b"});
  q.Push({"c"});
  auto blocked = std::async(std::launch::async, [&] { q.Push({"d"}); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  // The shared future stays ready from now on, so later batches pass through the sink without
  // blocking.
  release.set_value();
  blocked.get();
  q.Flush();
  EXPECT_EQ(seen.load(), 4);
}

TEST(LogQueueTest, StopJoinsTheThreadAndLaterLinesGoStraightToTheSink) {
  Recorder rec;
  size_t before = ThreadCount();
  auto q =
      std::make_unique<LogQueue>(rec.Sink(), LogQueue::Options{.linger = 50ms});
  q->Push({"queued"});
  // The writer starts with the first line, not with the queue, hence one thread more only now.
  EXPECT_EQ(ThreadCount(), before + 1);
  q->Stop();
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(rec.All(), std::vector<std::string>{"queued"});
  q->Push({"after"});
  // No flush is needed: after Stop, Push calls the sink itself before it returns.
  EXPECT_EQ(rec.All(), (std::vector<std::string>{"queued", "after"}));
  // The destructor calls Stop a second time, which must return without effect.
  q.reset();
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace base::logfile
