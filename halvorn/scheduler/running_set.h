// Runs in progress per job, and the jobs a cleanup holds: "forbid" admits
// one run of a job at a time, "allow" any number; a blocked job admits none.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "halvorn/scheduler/job.h"

namespace halvorn::scheduler {

class RunningSet {
 public:
  bool TryAcquire(const Job& job) {
    std::lock_guard lock(mu_);
    if (blocked_.contains(job.id)) return false;
    int& n = running_[job.id];
    if (job.concurrency == kConcurrencyForbid && n > 0) return false;
    ++n;
    return true;
  }
  void Release(const std::string& job_id) {
    std::lock_guard lock(mu_);
    auto it = running_.find(job_id);
    if (it == running_.end()) return;
    if (it->second > 1) {
      --it->second;
    } else {
      running_.erase(it);
    }
  }
  bool TryBlock(const std::string& job_id) {
    std::lock_guard lock(mu_);
    auto it = running_.find(job_id);
    if ((it != running_.end() && it->second > 0) || blocked_.contains(job_id)) {
      return false;
    }
    blocked_.insert(job_id);
    return true;
  }
  void Unblock(const std::string& job_id) {
    std::lock_guard lock(mu_);
    blocked_.erase(job_id);
  }
  int Running(const std::string& job_id) const {
    std::lock_guard lock(mu_);
    auto it = running_.find(job_id);
    return it == running_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int, std::less<>> running_;
  std::set<std::string, std::less<>> blocked_;
};

}  // namespace halvorn::scheduler
