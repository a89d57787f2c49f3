/*
 * Keeps one process-wide scheduler pointer behind a reader-writer lock. Publishing replaces it
 * under the exclusive lock, and Default copies it out under the shared one, so a scheduler a
 * handler holds outlives its withdrawal.
 */
#include "halvorn/scheduler/scheduler.h"

#include <mutex>
#include <shared_mutex>

namespace halvorn::scheduler {
namespace {

std::shared_mutex mu;
std::shared_ptr<Scheduler>& published() {
  // Allocated once and never freed, so no destructor at process exit pulls it from under late
  // callers.
  static auto* s = new std::shared_ptr<Scheduler>();
  return *s;
}

}  // namespace

base::Error ErrSchedulerNotReady() {
  return base::Error(std::string(kErrSchedulerNotReady.name),
                     &kErrSchedulerNotReady);
}

base::Error ErrJobProtected() {
  return base::Error(std::string(kErrJobProtected.name), &kErrJobProtected);
}

base::Error ErrJobAlreadyRunning() {
  return base::Error(std::string(kErrJobAlreadyRunning.name),
                     &kErrJobAlreadyRunning);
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
