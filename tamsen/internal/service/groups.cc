#include "tamsen/internal/service/groups.h"

#include <utility>

namespace tamsen::service {

SessionGroups::Held::Held(SessionGroups* owner, std::string key, Entry* entry)
    : owner_(owner), key_(std::move(key)), entry_(entry) {}

SessionGroups::Held::Held(Held&& other) noexcept
    : owner_(other.owner_),
      key_(std::move(other.key_)),
      entry_(std::exchange(other.entry_, nullptr)) {}

SessionGroups::Held::~Held() {
  if (entry_ == nullptr) return;
  entry_->mu.unlock();
  std::lock_guard lock(owner_->mu_);
  // The last user: no one else can reach the entry any more, so its state
  // may be read here without its own lock.
  if (--entry_->users == 0 && !entry_->state.killed)
    owner_->entries_.erase(key_);
}

SessionGroups::Held SessionGroups::Lock(const std::filesystem::path& group) {
  std::string key = group.string();
  Entry* entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_unique<Entry>();
    entry = slot.get();
    ++entry->users;
  }
  entry->mu.lock();
  return Held(this, std::move(key), entry);
}

}  // namespace tamsen::service
