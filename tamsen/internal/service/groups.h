// Turns on the session groups: the spawns that enter a group, the kills that
// empty it and the clean-ups that remove it take one group's lock in turn,
// so a group is never removed under a spawn that is entering it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tamsen::service {

class SessionGroups {
 public:
  struct State {
    // cgroup.kill went through the group: the kernel kills whatever is
    // cloned into it from then on, so programs are moved in instead.
    bool killed = false;
    // A SIGKILL's clean-up is waiting for the group to empty, to remove it;
    // a spawn that puts a program in ends that wait.
    bool emptying = false;
  };

 private:
  struct Entry {
    std::mutex mu;
    int users = 0;  // holders and waiters; guarded by SessionGroups::mu_
    State state;    // guarded by mu
  };

 public:
  // One group's lock, held until this goes; its state may be changed while
  // held. A group's entry lives while it is held or marked killed.
  class Held {
   public:
    Held(Held&& other) noexcept;
    Held& operator=(Held&&) = delete;
    ~Held();
    State& state() { return entry_->state; }

   private:
    friend class SessionGroups;
    Held(SessionGroups* owner, std::string key, Entry* entry);
    SessionGroups* owner_;
    std::string key_;
    Entry* entry_;
  };

  // Waits for the group's lock.
  Held Lock(const std::filesystem::path& group);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace tamsen::service
