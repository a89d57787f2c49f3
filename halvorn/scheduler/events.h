// Scheduler events: a job's latest agent session changed (its run's session
// exists, or its run was recorded). The broker fans each event out to every
// subscriber without ever making the publisher wait: a subscriber whose
// queue is full misses the event.
//
//   auto sub = broker.Subscribe();
//   while (auto ev = sub.queue->Recv(ctx)) write(EncodeEvent(*ev));
//   sub.cancel();  // the reader's loop ends once the queue is drained
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/json/json.h"
#include "halvorn/scheduler/job.h"

namespace halvorn::scheduler {

inline constexpr std::string_view kEventLatestSessionUpdated =
    "scheduler.job.latest-session.updated";
inline constexpr std::string_view kPhaseStarted = "started";
inline constexpr std::string_view kPhaseCompleted = "completed";

struct Event {
  std::string type;
  std::string phase;
  // Shared by every subscriber of one publication: read-only.
  std::shared_ptr<const Job> job;  // absent: left out of the JSON
};

// {"type": ..., "properties": {"phase": ..., "job": {...}}}
void to_json(base::OrderedJson& j, const Event& e);
std::string EncodeEvent(const Event& e);

using EventQueue = base::Channel<Event>;

struct EventSubscription {
  std::shared_ptr<EventQueue> queue;
  // Removes the queue from the broker, then closes it; acts once however
  // often and from wherever it is called.
  std::function<void()> cancel;
};

// What subscribing gives without a broker: a closed queue, a cancel that
// does nothing.
EventSubscription ClosedSubscription();

class EventBroker {
 public:
  static constexpr size_t kQueueSize = 16;

  EventBroker() = default;
  EventBroker(const EventBroker&) = delete;
  EventBroker& operator=(const EventBroker&) = delete;

  EventSubscription Subscribe();
  // Offers the event to every queue without waiting.
  void Publish(std::string_view type, std::string_view phase,
               std::shared_ptr<const Job> job);
  // The latest-session event with a copy of `job`; nothing without a job.
  void PublishLatestSession(const Job* job, std::string_view phase);

  size_t SubscriberCount() const;

 private:
  struct State {
    std::shared_mutex mu;
    std::set<std::shared_ptr<EventQueue>> queues;
  };
  // Shared with the cancel functions, which may outlive the broker.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace halvorn::scheduler
