// A list that is read far more often than it changes, by readers that must
// hold no lock while they act on what they read: a publisher offering an
// event to every subscriber. A reader takes a snapshot (one pointer copy
// under the lock); a change copies the list. So neither a subscriber that
// leaves nor one that joins ever waits for a publisher's sinks to run.
#pragma once

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace base {

template <typename T>
class SnapshotList {
 public:
  using List = std::vector<T>;

  std::shared_ptr<const List> Snapshot() const {
    std::lock_guard lock(mu_);
    return list_;
  }

  void Add(T item) {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<List>();
    next->reserve(list_->size() + 1);
    *next = *list_;
    next->push_back(std::move(item));
    list_ = std::move(next);
  }

  // Removes the items `pred` holds for; whether there were any.
  template <typename Pred>
  bool RemoveIf(Pred pred) {
    std::shared_ptr<const List> old;  // let go of outside the lock
    std::lock_guard lock(mu_);
    if (std::none_of(list_->begin(), list_->end(), pred)) return false;
    auto next = std::make_shared<List>();
    next->reserve(list_->size());
    std::copy_if(list_->begin(), list_->end(), std::back_inserter(*next),
                 [&](const T& item) { return !pred(item); });
    old = std::exchange(list_, std::move(next));
    return true;
  }

  size_t size() const { return Snapshot()->size(); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const List> list_ = std::make_shared<const List>();
};

}  // namespace base
