#include "base/context.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace base {
namespace {

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithCancel(child);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
  EXPECT_EQ(child.Err()->message(), "context canceled");

  auto [other, cancel_other] = Context::WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(other.Done());
}

// Children made while another thread cancels the parent all end cancelled,
// whichever side wins (a data race here shows under ThreadSanitizer).
TEST(ContextTest, ChildrenMadeDuringAParentCancelEndCancelled) {
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    std::vector<Context> children;
    std::thread canceller([&cancel] { cancel(); });
    for (int i = 0; i < 20; ++i) {
      children.push_back(Context::WithCancel(parent).first);
    }
    canceller.join();
    for (const Context& c : children) ASSERT_TRUE(c.Done());
  }
}

TEST(ContextTest, CauseReachesDescendantsAndFirstCancelWins) {
  static constexpr ErrorKind kWhy{"why"};
  auto [parent, cancel] = Context::WithCancelCause(Context::Background());
  auto [child, cancel_child] = Context::WithTimeout(parent, 10s);
  EXPECT_FALSE(child.Cause().has_value());

  cancel(Error("stopped by user", &kWhy));
  cancel(Error("second"));
  EXPECT_TRUE(parent.Err()->Is(kCanceled));
  EXPECT_EQ(parent.Cause()->message(), "stopped by user");
  EXPECT_TRUE(child.Cause()->Is(kWhy));

  // Without a reason, Cause says what Err says.
  auto [plain, cancel_plain] = Context::WithTimeout(Context::Background(), 0s);
  EXPECT_TRUE(plain.Cause()->Is(kDeadlineExceeded));
}

TEST(ContextTest, DeadlineFiresAndChildInheritsEarlierDeadline) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto [longer, cancel2] = Context::WithTimeout(ctx, 10s);
  EXPECT_EQ(longer.Deadline(), ctx.Deadline());
  EXPECT_TRUE(longer.WaitFor(30s));
  EXPECT_TRUE(longer.Err()->Is(kDeadlineExceeded));
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));

  auto [past, cancel3] =
      Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
}

TEST(ContextTest, ContextsEndedBeforeTheirDeadlineCostTheTimerNothing) {
  // A lookup's context per query, each cancelled long before its deadline:
  // a steady stream of them must not pile up until the deadlines pass.
  auto in_use = [] { return static_cast<long>(mallinfo2().uordblks); };
  const long before = in_use();
  for (int i = 0; i < 50'000; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
    cancel();
  }
  EXPECT_LT(in_use() - before, 1L << 20);

  // Nor does each wake the thread that fires deadlines: it sleeps until the
  // earliest deadline, which none of these moves.
  auto wakeups = [] {
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name != "ctx-deadlines") continue;
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("voluntary_ctxt_switches:"))
          return std::stol(line.substr(line.find(':') + 1));
    }
    return -1L;
  };
  // The thread waits for work once a deadline has fired and none is left.
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1ms);
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  const long woken = wakeups();
  ASSERT_GE(woken, 0) << "the deadline thread is not running";
  // One at a time, each ended well before the next (the thread, if woken,
  // finds it ended).
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
    cancel();
    std::this_thread::sleep_for(200us);
  }
  EXPECT_LT(wakeups() - woken, 10);
}

// A child dropped without a cancel (an early return, a forgotten call) must
// not stay registered with a parent that lives on, holding its memory: a
// server's context would collect one per request for good.
TEST(ContextTest, ChildrenDroppedUncancelledLeaveTheirParent) {
  auto in_use = [] { return static_cast<long>(mallinfo2().uordblks); };
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  const long before = in_use();
  for (int i = 0; i < 50'000; ++i) {
    auto [limited, cancel] = Context::WithTimeout(parent, 1h);
    auto [child, cancel_child] = Context::WithCancel(limited);
  }
  EXPECT_LT(in_use() - before, 1L << 20);
  EXPECT_FALSE(parent.Done());

  // A scope's owner ends its child on the way out.
  Context kept;
  {
    auto [limited, cancel] = Context::WithTimeout(parent, 1h);
    ScopedCancel end_limited(std::move(cancel));
    kept = limited;
  }
  EXPECT_TRUE(kept.Err()->Is(kCanceled));

  // The parent's end still reaches a child once the parent's last copy has
  // gone: here its deadline.
  Context orphan;
  {
    auto [short_lived, cancel] = Context::WithTimeout(parent, 20ms);
    orphan = Context::WithCancel(short_lived).first;
  }
  ASSERT_TRUE(orphan.WaitFor(30s));
  EXPECT_TRUE(orphan.Err()->Is(kDeadlineExceeded));
}

TEST(ContextTest, DeadlinesFireOnTimeAmongContextsThatEndEarly) {
  // Threads making contexts that end at once, with deadlines both later and
  // earlier than the short ones awaited here: each of those still ends at
  // its deadline, however the timer's queue was thinned meanwhile.
  std::atomic<int> late = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        for (Clock::duration d : {Clock::duration(2ms), Clock::duration(1h),
                                  Clock::duration(1min), Clock::duration(1s)}) {
          auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
          cancel();
        }
        auto limit = std::chrono::milliseconds(3 + (i + t) % 7);
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
        // A timer that slept through it would sleep until a later deadline
        // (a minute or an hour away): the wait's cap only ends such a test.
        if (!ctx.WaitFor(30s) || !ctx.Err()->Is(kDeadlineExceeded)) {
          ++late;
          return;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(late.load(), 0) << "a deadline was slept through";

  // The same, one step at a time: the timer sleeps for a live context an
  // hour away; an earlier one wakes it and ends before it looks, so it goes
  // back to sleep; a third one, due soon, must still fire on time.
  auto [far, end_far] = Context::WithTimeout(Context::Background(), 1h);
  for (int i = 0; i < 20; ++i) {
    {
      auto [soon, cancel] = Context::WithTimeout(Context::Background(), 2ms);
      cancel();
    }
    auto [later, cancel_later] =
        Context::WithTimeout(Context::Background(), 2h);
    cancel_later();
    // Time for the timer to look and go back to sleep.
    std::this_thread::sleep_for(1ms);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5ms);
    // Slept through, it would end with the live one an hour away.
    ASSERT_TRUE(ctx.WaitFor(30s)) << "round " << i;
    EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded)) << "round " << i;
    EXPECT_FALSE(far.Done()) << "round " << i;
  }
  end_far();
}

TEST(ContextTest, OnDoneRunsOnceAndHandleUnregisters) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> runs = 0, dropped = 0;
  auto h = ctx.OnDone([&] { ++runs; });
  {
    auto gone = ctx.OnDone([&] { ++dropped; });
  }
  std::jthread t([cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  ctx.Wait();
  // Callbacks run on the cancelling thread after waiters wake; join it
  // before counting. A second cancel is a no-op.
  t.join();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  // Already done: runs inline.
  auto late = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

// A callback may still run only while its handle lives: dropping the handle
// of one that is running waits for it to end, one whose turn has not come
// never runs, and a callback may drop its own handle or another's of the
// same context without waiting for itself.
TEST(ContextTest, DroppedHandlesLeaveNoCallbackRunning) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_started = false, first_ended = false;
  std::atomic<int> later_runs = 0;
  auto first = std::make_unique<CallbackHandle>(ctx.OnDone([&] {
    first_started = true;
    released.wait();
    std::this_thread::sleep_for(20ms);
    first_ended = true;
  }));
  CallbackHandle later = ctx.OnDone([&] { ++later_runs; });
  std::optional<CallbackHandle> own, other;
  own = ctx.OnDone([&] {
    own.reset();    // its own handle: no wait for itself
    other.reset();  // a later one's: that one never runs
  });
  other = ctx.OnDone([&] { ++later_runs; });

  std::jthread canceller([cancel] { cancel(); });
  while (!first_started) std::this_thread::sleep_for(1ms);
  later.Reset();  // its turn has not come
  std::atomic<bool> dropped = false;
  bool ended_when_dropped = false;
  std::jthread dropper([&] {
    first.reset();
    ended_when_dropped = first_ended;
    dropped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(dropped) << "the handle went while its callback ran";
  release.set_value();
  dropper.join();
  canceller.join();
  EXPECT_TRUE(ended_when_dropped);
  EXPECT_EQ(later_runs, 0);
  EXPECT_FALSE(own.has_value());
}

// Children and callbacks that end before their parent leave it in any
// order; the rest end with the parent, callbacks in the order registered.
TEST(ContextTest, RegistrationsThatEndFirstLeaveTheParentInAnyOrder) {
  auto [parent, cancel] = Context::WithCancelCause(Context::Background());
  std::vector<std::pair<Context, CancelFunc>> kids;
  std::vector<CallbackHandle> handles;
  std::vector<int> ran;
  for (int i = 0; i < 6; ++i) {
    kids.push_back(Context::WithCancel(parent));
    handles.push_back(parent.OnDone([&ran, i] { ran.push_back(i); }));
  }
  for (int i : {4, 1, 2}) kids[i].second();
  for (int i : {3, 0}) handles[i].Reset();
  cancel(Error("shutting down"));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(kids[i].first.Done());
    bool own = i == 4 || i == 1 || i == 2;
    EXPECT_EQ(kids[i].first.Cause()->message(),
              own ? "context canceled" : "shutting down");
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 4, 5}));
}

TEST(ContextTest, ValuesShadowAndCrossCancellation) {
  Context a = Context::Background().WithValue("k", std::string("one"));
  auto [b, cancel] = Context::WithCancel(a);
  Context c = b.WithValue("k", std::string("two"));
  EXPECT_EQ(*a.ValueAs<std::string>("k"), "one");
  EXPECT_EQ(*b.ValueAs<std::string>("k"), "one");
  EXPECT_EQ(*c.ValueAs<std::string>("k"), "two");
  EXPECT_EQ(c.Value("missing"), nullptr);
  cancel();
  EXPECT_TRUE(c.Done());
}

TEST(ContextTest, SleepForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started = false;
  auto sleeping = std::async(std::launch::async, [&started, ctx = ctx] {
    started = true;
    return SleepFor(ctx, 300s);
  });
  // Mostly lands in the sleep; one before it must end the sleep as well.
  while (!started) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  cancel();
  // Only a sleep that missed the cancel outlasts the cap.
  ASSERT_EQ(sleeping.wait_for(60s), std::future_status::ready)
      << "the sleep goes on after the cancel";
  auto st = sleeping.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled)) << st.error().message();
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms).has_value());
}

}  // namespace
}  // namespace base
