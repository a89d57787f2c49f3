/*
 * Measures the time from a request's start to its first token. Start times sit in one map behind a
 * mutex: Record stores one, Consume removes it and returns the elapsed time, and a background
 * sweep drops those that were never consumed.
 */
#include "halvorn/mods/ttft/ttft.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/task_group.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::mods::ttft {
namespace {

constexpr auto kMaxAge = std::chrono::minutes(10);
constexpr auto kSweepEvery = std::chrono::minutes(10);

// Guards the map. Store() hands out a bare reference, so a caller must hold this lock for as long
// as it uses it.
std::mutex mu;
std::map<std::string, Clock::time_point>& Store() {
  static std::map<std::string, Clock::time_point> store;
  return store;
}

}  // namespace

void Startup(const base::Context& ctx) {
  // Owned for the life of the process; its destructor stops and joins.
  static std::unique_ptr<base::TaskGroup> sweeper;
  static std::once_flag once;
  // Only the first call has an effect; the context of a later call is ignored.
  std::call_once(once, [&] {
    sweeper = std::make_unique<base::TaskGroup>(ctx);
    auto started = sweeper->Go([](const base::Context& c) {
      while (!c.WaitFor(kSweepEvery)) SweepOnce(Clock::now());
    });
    // Without it, timings of requests that never complete stay in memory.
    if (!started) {
      infra::dlog::APP(ctx).Warnf("first-token timing sweeper not started: {}",
                                  started.error().message());
    }
  });
}

void Record(const std::string& request_id) {
  RecordAt(request_id, Clock::now());
}

void RecordAt(const std::string& request_id, Clock::time_point at) {
  std::lock_guard lock(mu);
  Store()[request_id] = at;
}

int64_t Consume(const std::string& request_id) {
  Clock::time_point start;
  {
    // Finding and erasing under one lock means that of two simultaneous callers just one gets the
    // time and the other gets 0.
    std::lock_guard lock(mu);
    auto it = Store().find(request_id);
    if (it == Store().end()) return 0;
    start = it->second;
    Store().erase(it);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() -
                                                              start)
      .count();
}

void SweepOnce(Clock::time_point now) {
  std::lock_guard lock(mu);
  std::erase_if(Store(),
                [&](const auto& kv) { return now - kv.second >= kMaxAge; });
}

}  // namespace halvorn::mods::ttft
