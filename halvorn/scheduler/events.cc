#include "halvorn/scheduler/events.h"

#include <atomic>
#include <mutex>

namespace halvorn::scheduler {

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

EventSubscription EventBroker::Subscribe() {
  auto queue = std::make_shared<EventQueue>(kQueueSize);
  {
    std::unique_lock lock(state_->mu);
    state_->queues.insert(queue);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<EventQueue> weak_queue = queue;
  std::weak_ptr<State> weak_state = state_;
  auto cancel = [weak_queue, weak_state, done] {
    if (done->exchange(true)) return;
    auto q = weak_queue.lock();
    if (!q) return;
    if (auto state = weak_state.lock()) {
      std::unique_lock lock(state->mu);
      state->queues.erase(q);
    }
    // Removed first: a publisher holding the shared lock never offers to a
    // closed queue.
    q->Close();
  };
  return {std::move(queue), std::move(cancel)};
}

void EventBroker::Publish(std::string_view type, std::string_view phase,
                          std::shared_ptr<const Job> job) {
  Event ev{std::string(type), std::string(phase), std::move(job)};
  std::shared_lock lock(state_->mu);
  for (const auto& q : state_->queues) (void)q->TrySend(ev);
}

void EventBroker::PublishLatestSession(const Job* job, std::string_view phase) {
  if (!job) return;
  Publish(kEventLatestSessionUpdated, phase, std::make_shared<const Job>(*job));
}

size_t EventBroker::SubscriberCount() const {
  std::shared_lock lock(state_->mu);
  return state_->queues.size();
}

}  // namespace halvorn::scheduler
