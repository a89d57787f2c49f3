// The memory that request bodies held across connections may take
// (ServerOptions::max_body_memory). A body takes a place in it either whole
// before a byte of it is read (Take: a small one, by its declared length),
// waiting in line first come, first served; or in steps as it arrives
// (Grow), never waiting: a body that finds no room goes to a file instead,
// so no client, however slow, keeps another's body from being read. A
// handler that wants a spilled body whole in memory waits in the line on
// its own thread (Wait); one larger than the whole budget waits until no
// other holds a place and then goes alone.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

namespace halvorn::apis::webservice {

class BodyBudget {
 public:
  explicit BodyBudget(uint64_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // A body's place, given back on destruction.
  class Place {
   public:
    Place() = default;
    ~Place() { Give(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    bool granted() const;
    uint64_t bytes() const;
    // Keeps only `bytes` of the place, the rest going to those who wait.
    void Shrink(uint64_t bytes);
    // Gives the place back, or leaves the line.
    void Give();

   private:
    friend class BodyBudget;

    BodyBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
    bool queued_ = false;
    bool granted_ = false;
    std::function<void()> wake_;
  };

  // Asks for `bytes` into `place`: true when granted at once. Else `wake`
  // runs later, on another thread, once it is granted or the budget has
  // closed.
  bool Take(Place& place, uint64_t bytes, std::function<void()> wake);

  // Adds `bytes` to `place` (one granted, or none yet) should they fit
  // with nobody waiting; false, and nothing taken, else.
  bool Grow(Place& place, uint64_t bytes);

  // Takes `bytes` into `place` (given back first), waiting on this thread
  // for them: false when the budget closed first.
  bool Wait(Place& place, uint64_t bytes);

  // Bytes held by places, and places waiting.
  std::pair<uint64_t, size_t> Load() const;

  // Whether bodies wait for a place.
  bool Contended() const;

  // From now on nothing is granted; those in line are woken without.
  void Close();

 private:
  bool fits(uint64_t bytes) const {
    return used_ == 0 || (used_ <= limit_ && bytes <= limit_ - used_);
  }
  void grantLocked();

  const uint64_t limit_;
  mutable std::mutex mu_;
  uint64_t used_ = 0;
  std::list<Place*> line_;
  bool closed_ = false;
};

}  // namespace halvorn::apis::webservice
