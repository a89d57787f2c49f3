#include "halvorn/scheduler/scheduler.h"

#include <mutex>
#include <shared_mutex>

namespace halvorn::scheduler {
namespace {

std::shared_mutex mu;
std::shared_ptr<Scheduler>& published() {
  static auto* s = new std::shared_ptr<Scheduler>();
  return *s;
}

}  // namespace

base::Error ErrSchedulerNotReady() {
  return base::Error(std::string(kErrSchedulerNotReady.name),
                     &kErrSchedulerNotReady);
}

void SetDefault(std::shared_ptr<Scheduler> scheduler) {
  std::unique_lock lock(mu);
  published() = std::move(scheduler);
}

base::Result<std::shared_ptr<Scheduler>> Default() {
  std::shared_lock lock(mu);
  if (!published()) {
    return base::Fail(ErrSchedulerNotReady());
  }
  return published();
}

}  // namespace halvorn::scheduler
