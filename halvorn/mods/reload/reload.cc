/*
 * Runs the reload callback in two tasks of one task group: a first reload retried on refused
 * connections, and a repeat on a timer. Failures are logged and do not end the repeat. mu_ guards
 * only group_, which Start fills and Wait takes away.
 */
#include "halvorn/mods/reload/reload.h"

#include <utility>

#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::mods::reload {

namespace {

namespace dlog = infra::dlog;
using namespace std::chrono_literals;

constexpr auto kRepeatEvery = 10min;

}  // namespace

Loop::Loop(std::string what, Reload reload)
    : what_(std::move(what)), reload_(std::move(reload)) {}

clients::helpers::RetryResult Loop::AtStartup(const base::Context& ctx,
                                              Sleep sleep) const {
  clients::helpers::RetryConfig rc{
      .MaxRetries = 5,
      .InitialBackoff = 1s,
      .MaxBackoff = 30s,
      .ShouldRetry =
          [](const base::Error& e) {
            return clients::helpers::IsConnectionRefused(e);
          },
      .Sleep = std::move(sleep)};
  auto r =
      clients::helpers::RetryWithBackoff(ctx, rc, [&] { return reload_(ctx); });
  if (r.Err) {
    dlog::APP(ctx).Warnf("failed to reload {} after {} attempts: {}", what_,
                         r.Attempt, r.Err->message());
  } else {
    dlog::APP(ctx).Infof("{} config synced and reloaded successfully", what_);
  }
  return r;
}

void Loop::repeat(const base::Context& ctx) const {
  // Sleeps before reloading, which leaves the immediate run to AtStartup; a false result from
  // SleepFor ends the loop.
  while (base::SleepFor(ctx, kRepeatEvery)) {
    if (auto st = reload_(ctx); !st) {
      dlog::APP(ctx).Warnf("failed to reload {}: {}", what_,
                           st.error().message());
    } else {
      dlog::APP(ctx).Infof("{} config synced and reloaded successfully", what_);
    }
  }
}

void Loop::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // A second Start before Wait adds its tasks to the existing group, which keeps the first call's
  // context.
  if (!group_) group_ = std::make_unique<base::TaskGroup>(ctx);
  // Both tasks capture this, so the Loop must outlive them.
  auto first =
      group_->Go([this](const base::Context& c) { (void)AtStartup(c); });
  auto repeating = group_->Go([this](const base::Context& c) { repeat(c); });
  for (const auto* st : {&first, &repeating}) {
    if (!*st) {
      dlog::APP(ctx).Warnf("{} reload not started: {}", what_,
                           st->error().message());
    }
  }
}

void Loop::Wait() {
  std::unique_ptr<base::TaskGroup> group;
  {
    // Taken out under the lock but waited for outside it, so running tasks do not block Start. A
    // second Wait finds null and returns at once.
    std::lock_guard lock(mu_);
    group = std::move(group_);
  }
  if (group) {
    group->Stop();
    group->Wait();
  }
}

}  // namespace halvorn::mods::reload
