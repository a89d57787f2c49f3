/*
 * Turns events into JSON and stream frames and delivers them to subscribers. Publish walks a
 * snapshot of the subscriber list and calls the sinks on the publishing thread; a queue
 * subscription is the same thing with a sink that tries to send into the queue. Cancelling marks
 * the subscriber and then takes it off the list.
 */
#include "halvorn/scheduler/events.h"

#include <mutex>

namespace halvorn::scheduler {

base::SharedBytes Event::StreamFrame() const {
  // Threads that arrive together wait for the first one's encoding; if that throws, the flag stays
  // unset and the next call tries again.
  std::call_once(encoded_->once, [&] {
    std::string frame = "data: ";
    frame += EncodeEvent(*this);
    frame += "\n\n";
    encoded_->frame = base::SharedBytes(std::move(frame));
  });
  return encoded_->frame;
}

void to_json(base::OrderedJson& j, const Event& e) {
  base::OrderedJson props = base::OrderedJson::object();
  props["phase"] = e.phase;
  if (e.job) {
    base::OrderedJson job;
    to_json(job, *e.job);
    props["job"] = std::move(job);
  }
  j = base::OrderedJson::object();
  j["type"] = e.type;
  j["properties"] = std::move(props);
}

std::string EncodeEvent(const Event& e) {
  base::OrderedJson j;
  to_json(j, e);
  return base::DumpJsonHTMLSafe(j);
}

EventSubscription ClosedSubscription() {
  auto queue = std::make_shared<EventQueue>(EventBroker::kQueueSize);
  queue->Close();
  return {std::move(queue), [] {}};
}

EventSubscription EventBroker::Subscribe(EventSink sink) {
  auto sub = std::make_shared<Sub>(std::move(sink));
  subs_->Add(sub);
  // Weak references, so a kept cancel function holds neither the list nor the sink alive and does
  // nothing once they are gone.
  std::weak_ptr<Subs> weak_subs = subs_;
  // Marked first: a publication under way with the old list skips it from
  // here on. Removed without waiting for any publication.
  auto cancel = [weak_subs, weak_sub = std::weak_ptr<Sub>(sub)] {
    auto s = weak_sub.lock();
    // The exchange hands back the old value, so of several calls at once only the first goes on to
    // the removal.
    if (!s || s->cancelled.exchange(true)) return;
    if (auto subs = weak_subs.lock()) {
      subs->RemoveIf([&](const std::shared_ptr<Sub>& x) { return x == s; });
    }
  };
  return {nullptr, std::move(cancel)};
}

EventSubscription EventBroker::Subscribe() {
  auto queue = std::make_shared<EventQueue>(kQueueSize);
  EventSubscription sub =
      Subscribe([queue](const Event& ev) { (void)queue->TrySend(ev); });
  sub.queue = queue;
  // Removed first; a publication under way may still offer to the closed
  // queue, which refuses it.
  sub.cancel = [cancel = std::move(sub.cancel),
                weak_queue = std::weak_ptr(queue)] {
    cancel();
    if (auto q = weak_queue.lock()) q->Close();
  };
  return sub;
}

void EventBroker::Publish(std::string_view type, std::string_view phase,
                          std::shared_ptr<const Job> job) {
  auto subs = subs_->Snapshot();
  if (subs->empty()) return;
  Event ev{std::string(type), std::string(phase), std::move(job)};
  for (const auto& sub : *subs) {
    if (!sub->cancelled.load()) sub->sink(ev);
  }
}

void EventBroker::PublishLatestSession(const Job* job, std::string_view phase) {
  // Nobody to tell: the job is not copied.
  if (!job || subs_->size() == 0) return;
  // The sinks get a copy they may keep, so the caller's job need only stay valid during this call.
  Publish(kEventLatestSessionUpdated, phase, std::make_shared<const Job>(*job));
}

size_t EventBroker::SubscriberCount() const { return subs_->size(); }

}  // namespace halvorn::scheduler
