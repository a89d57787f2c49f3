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

EventSubscription EventBroker::Subscribe(EventSink sink) {
  uint64_t id;
  {
    std::unique_lock lock(state_->mu);
    id = state_->next++;
    state_->sinks.emplace(id, std::move(sink));
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<State> weak_state = state_;
  auto cancel = [id, weak_state, done] {
    if (done->exchange(true)) return;
    if (auto state = weak_state.lock()) {
      // Taken while no publisher holds the shared lock: the sink is not
      // running, and never runs again.
      EventSink gone;
      std::unique_lock lock(state->mu);
      auto it = state->sinks.find(id);
      if (it == state->sinks.end()) return;
      gone = std::move(it->second);
      state->sinks.erase(it);
    }
  };
  return {nullptr, std::move(cancel)};
}

EventSubscription EventBroker::Subscribe() {
  auto queue = std::make_shared<EventQueue>(kQueueSize);
  EventSubscription sub =
      Subscribe([queue](const Event& ev) { (void)queue->TrySend(ev); });
  sub.queue = queue;
  // Removed first: a publisher never offers to a closed queue.
  sub.cancel = [cancel = std::move(sub.cancel),
                weak_queue = std::weak_ptr(queue)] {
    cancel();
    if (auto q = weak_queue.lock()) q->Close();
  };
  return sub;
}

void EventBroker::Publish(std::string_view type, std::string_view phase,
                          std::shared_ptr<const Job> job) {
  Event ev{std::string(type), std::string(phase), std::move(job)};
  std::shared_lock lock(state_->mu);
  for (const auto& [id, sink] : state_->sinks) sink(ev);
}

void EventBroker::PublishLatestSession(const Job* job, std::string_view phase) {
  if (!job) return;
  Publish(kEventLatestSessionUpdated, phase, std::make_shared<const Job>(*job));
}

size_t EventBroker::SubscriberCount() const {
  std::shared_lock lock(state_->mu);
  return state_->sinks.size();
}

}  // namespace halvorn::scheduler
