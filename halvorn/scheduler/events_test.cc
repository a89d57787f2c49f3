#include "halvorn/scheduler/events.h"

#include <gtest/gtest.h>

namespace halvorn::scheduler {
namespace {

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
  EXPECT_EQ(a.queue->TryRecv()->job.get(), b.queue->TryRecv()->job.get());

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
