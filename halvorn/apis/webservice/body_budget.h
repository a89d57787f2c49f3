// What request bodies hold across connections: the memory of bodies held
// in memory (ServerOptions::max_body_memory), the bytes of bodies that went
// to spill files (max_body_spill), which count as memory too when the spill
// folder is itself in memory (tmpfs), and those files' descriptors
// (max_spill_files). Memory and file room are taken
// only while they fit, never waited for, so a body that finds no room in
// memory goes to its file. Only a body its handler takes whole in memory
// may want more memory than is free; it asks with Wait, and memory given
// back goes to whichever waiters it fits, in the order they asked: none
// waits behind one that does not fit. No Asio or server state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace halvorn::apis::webservice {

class BodyBudget {
 public:
  BodyBudget(uint64_t memory, uint64_t spill, size_t files,
             bool spill_in_memory)
      : memory_limit_(memory),
        spill_limit_(spill),
        file_limit_(files),
        spill_in_memory_(spill_in_memory) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Memory for `bytes` more, taken only if it fits now.
  bool TakeMemory(uint64_t bytes);
  void GiveMemory(uint64_t bytes);
  // Room in the spill files for `bytes` more, taken only if it fits now.
  bool TakeSpill(uint64_t bytes);
  void GiveSpill(uint64_t bytes);
  // A spill file, taken only while fewer than the bound are open.
  bool TakeFile();
  void GiveFile() { files_.fetch_sub(1); }

  // One wait for memory for a whole body. Destroyed while it waits, it
  // stops waiting, and memory granted to it meanwhile goes back.
  class Waiter {
   public:
    Waiter() = default;
    ~Waiter() {
      if (BodyBudget* b = budget_; b != nullptr && b->Cancel(*this))
        b->GiveMemory(bytes_);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

   private:
    friend class BodyBudget;
    BodyBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
    bool queued_ = false;
    bool granted_ = false;
    std::function<void()> wake_;
  };

  // Memory for `bytes`, taken at once when they fit (true). Else `wake`
  // runs later, on the thread that gives memory back or closes the budget,
  // once they are granted or the budget has closed. A body larger than the
  // whole budget is granted once no other memory is held. Granted memory
  // is the caller's, to give back.
  bool Wait(Waiter& w, uint64_t bytes, std::function<void()> wake);
  // Whether the memory has been granted to `w`, which waits on.
  bool Granted(const Waiter& w) const;
  // Stops waiting: whether the memory was granted meanwhile (it is then the
  // caller's).
  bool Cancel(Waiter& w);

  struct Load {
    uint64_t memory = 0;   // bytes held in memory (and spilled to tmpfs)
    uint64_t spilled = 0;  // bytes in spill files
    size_t waiting = 0;    // whole bodies waiting for memory
    size_t files = 0;      // spill files open
    bool operator==(const Load&) const = default;
  };
  Load load() const;

  // From now on no wait is granted; those waiting are woken without.
  void Close();

 private:
  void grantWaiting();

  const uint64_t memory_limit_;
  const uint64_t spill_limit_;
  const uint64_t file_limit_;
  const bool spill_in_memory_;
  std::atomic<uint64_t> memory_{0};
  std::atomic<uint64_t> spilled_{0};
  std::atomic<uint64_t> files_{0};
  // Counted before a waiter's own try, so that memory given back meanwhile
  // is seen by one or the other.
  std::atomic<size_t> waiting_{0};
  mutable std::mutex mu_;
  std::list<Waiter*> waiters_;  // mu_
  bool closed_ = false;         // mu_
};

}  // namespace halvorn::apis::webservice
