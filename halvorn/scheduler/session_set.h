// The agent sessions that scheduled runs created: read by the session API
// on its own tasks without any scheduler lock.
#pragma once

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace halvorn::scheduler {

class SessionSet {
 public:
  // Trimmed; blank ids are ignored.
  void Add(std::string_view id) {
    std::string s(base::TrimUnicodeSpace(id));
    if (s.empty()) return;
    std::unique_lock lock(mu_);
    ids_.insert(std::move(s));
  }
  void Remove(std::string_view id) {
    std::unique_lock lock(mu_);
    auto it = ids_.find(base::TrimUnicodeSpace(id));
    if (it != ids_.end()) ids_.erase(it);
  }
  bool Contains(std::string_view id) const {
    std::shared_lock lock(mu_);
    return ids_.contains(id);
  }
  void Clear() {
    std::unique_lock lock(mu_);
    ids_.clear();
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return ids_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string, std::less<>> ids_;
};

}  // namespace halvorn::scheduler
