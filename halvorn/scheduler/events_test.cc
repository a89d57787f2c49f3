#include "halvorn/scheduler/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace halvorn::scheduler {
namespace {

using namespace std::chrono_literals;

Job MakeJob(std::string id) {
  Job job;
  job.id = std::move(id);
  job.name = "daily";
  job.enabled = true;
  job.cron_expr = "0 9 * * *";
  job.timezone = "Local";
  job.executor.message = "hi";
  job.concurrency = "forbid";
  job.state.latest_session_id = "ses_1";
  job.state.latest_session_status = "running";
  return job;
}

TEST(EventBrokerTest, SlowSubscriberLosesOverflowWhileReaderGetsAll) {
  EventBroker broker;
  auto idle = broker.Subscribe();
  auto reader = broker.Subscribe();
  std::vector<std::string> read;
  for (int i = 0; i < 20; ++i) {
    Job job = MakeJob("job" + std::to_string(i));
    broker.PublishLatestSession(&job, kPhaseStarted);
    while (auto ev = reader.queue->TryRecv()) read.push_back(ev->job->id);
  }
  EXPECT_EQ(read.size(), 20u);
  EXPECT_EQ(idle.queue->size(), EventBroker::kQueueSize);
  EXPECT_EQ(idle.queue->TryRecv()->job->id, "job0");

  // One publication shares its job copy among subscribers.
  Job job = MakeJob("shared");
  auto a = broker.Subscribe();
  auto b = broker.Subscribe();
  broker.PublishLatestSession(&job, kPhaseCompleted);
  auto got_a = a.queue->TryRecv(), got_b = b.queue->TryRecv();
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(got_a->job.get(), got_b->job.get());
  // And its stream frame, encoded once for both.
  EXPECT_EQ(got_a->StreamFrame().view().data(),
            got_b->StreamFrame().view().data());
  EXPECT_EQ(got_b->StreamFrame().view(),
            "data: " + EncodeEvent(*got_a) + "\n\n");

  broker.PublishLatestSession(nullptr, kPhaseCompleted);
  EXPECT_FALSE(a.queue->TryRecv());
}

TEST(EventBrokerTest, CancelRemovesThenClosesOnceAndMayOutliveTheBroker) {
  auto broker = std::make_unique<EventBroker>();
  auto sub = broker->Subscribe();
  Job job = MakeJob("j");
  broker->PublishLatestSession(&job, kPhaseStarted);
  EXPECT_EQ(broker->SubscriberCount(), 1u);
  sub.cancel();
  sub.cancel();
  EXPECT_EQ(broker->SubscriberCount(), 0u);
  EXPECT_TRUE(sub.queue->closed());
  EXPECT_TRUE(sub.queue->Recv());   // queued events are still read
  EXPECT_FALSE(sub.queue->Recv());  // then the stream ends
  broker->PublishLatestSession(&job, kPhaseStarted);  // nobody listens

  auto late = broker->Subscribe();
  broker.reset();
  late.cancel();
  EXPECT_TRUE(late.queue->closed());

  auto none = ClosedSubscription();
  EXPECT_FALSE(none.queue->Recv());
  none.cancel();
}

// A subscriber that leaves (an event stream whose client went, on the event
// loop) never waits for a publication in progress, nor does one that
// joins: no lock is held while the sinks run. A cancelled sink is not
// called again.
TEST(EventBrokerTest, LeavingAndJoiningNeverWaitForAPublication) {
  EventBroker broker;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  auto slow = broker.Subscribe([&](const Event&) {
    if (calls++ > 0) return;
    entered.set_value();
    released.wait();
  });
  Job job = MakeJob("j");
  std::thread publisher(
      [&] { broker.PublishLatestSession(&job, kPhaseStarted); });
  entered.get_future().wait();
  auto others = std::async(std::launch::async, [&] {
    slow.cancel();
    broker.Subscribe().cancel();
  });
  // Bounded only to end a failing test: the sink runs until released.
  const bool done = others.wait_for(20s) == std::future_status::ready;
  release.set_value();
  publisher.join();
  others.wait();
  EXPECT_TRUE(done);
  broker.PublishLatestSession(&job, kPhaseCompleted);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(broker.SubscriberCount(), 0u);
}

TEST(EventBrokerTest, EventJsonCarriesPhaseAndStoredJob) {
  Event ev{std::string(kEventLatestSessionUpdated), std::string(kPhaseStarted),
           std::make_shared<const Job>(MakeJob("j1"))};
  base::OrderedJson job;
  to_json(job, *ev.job);
  EXPECT_EQ(EncodeEvent(ev),
            R"({"type":"scheduler.job.latest-session.updated",)"
            R"("properties":{"phase":"started","job":)" +
                base::DumpJsonHTMLSafe(job) + "}}");
  ev.job = nullptr;
  EXPECT_EQ(EncodeEvent(ev),
            R"({"type":"scheduler.job.latest-session.updated",)"
            R"("properties":{"phase":"started"}})");
}

}  // namespace
}  // namespace halvorn::scheduler
