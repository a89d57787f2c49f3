// Scheduler events: a job's latest agent session changed (its run's session
// exists, or its run was recorded). The broker fans each event out to every
// subscriber without ever making the publisher wait: a subscriber hands it
// on without blocking (an event stream queues it on the event loop), or
// takes it into a queue of its own, and one whose queue is full misses it.
// No lock is held while the subscribers take an event, so one that leaves
// never waits for a publication in progress.
//
//   auto sub = broker.Subscribe([out](const Event& ev) {
//     out->Offer(ev.StreamFrame());
//   });
//   ...
//   sub.cancel();  // no call of the sink begins once it returns
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/json/json.h"
#include "base/shared_bytes.h"
#include "base/snapshot_list.h"
#include "halvorn/scheduler/job.h"

namespace halvorn::scheduler {

inline constexpr std::string_view kEventLatestSessionUpdated =
    "scheduler.job.latest-session.updated";
inline constexpr std::string_view kPhaseStarted = "started";
inline constexpr std::string_view kPhaseCompleted = "completed";

struct Event {
  Event() = default;
  Event(std::string t, std::string p, std::shared_ptr<const Job> j)
      : type(std::move(t)), phase(std::move(p)), job(std::move(j)) {}

  std::string type;
  std::string phase;
  // Shared by every subscriber of one publication: read-only.
  std::shared_ptr<const Job> job;  // absent: left out of the JSON

  // The event as the event stream sends it, "data: <JSON>\n\n": encoded
  // on first use, once for every copy of the event, and shared by all the
  // streams it goes to. An event is not changed once published.
  base::SharedBytes StreamFrame() const;

 private:
  struct Encoded {
    std::once_flag once;
    base::SharedBytes frame;
  };
  std::shared_ptr<Encoded> encoded_ = std::make_shared<Encoded>();
};

// {"type": ..., "properties": {"phase": ..., "job": {...}}}
void to_json(base::OrderedJson& j, const Event& e);
std::string EncodeEvent(const Event& e);

using EventQueue = base::Channel<Event>;
// Takes each event on the publisher's thread; it must not block. A call
// that has begun when its subscription is cancelled may still end after the
// cancel returns (an event stream's Offer then finds the stream ended).
using EventSink = std::function<void(const Event&)>;

struct EventSubscription {
  // The queue of a subscription without a sink of its own, else null.
  std::shared_ptr<EventQueue> queue;
  // Removes the subscriber from the broker (and then closes its queue);
  // acts once however often and from wherever it is called.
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

  // Events go to `sink` until the subscription's cancel returns: no call
  // begins after that.
  EventSubscription Subscribe(EventSink sink);
  // Events go into a queue of kQueueSize.
  EventSubscription Subscribe();
  // Offers the event to every subscriber without waiting, holding no lock
  // while they take it.
  void Publish(std::string_view type, std::string_view phase,
               std::shared_ptr<const Job> job);
  // The latest-session event with a copy of `job`; nothing without a job.
  void PublishLatestSession(const Job* job, std::string_view phase);

  size_t SubscriberCount() const;

 private:
  struct Sub {
    explicit Sub(EventSink s) : sink(std::move(s)) {}
    const EventSink sink;
    std::atomic<bool> cancelled{false};
  };
  using Subs = base::SnapshotList<std::shared_ptr<Sub>>;
  // Shared with the cancel functions, which may outlive the broker.
  std::shared_ptr<Subs> subs_ = std::make_shared<Subs>();
};

}  // namespace halvorn::scheduler
