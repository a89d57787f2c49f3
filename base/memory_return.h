// Giving memory back to the system once what used it has gone. glibc keeps
// what it frees for reuse: blocks under its mmap threshold stay in the
// threads' arenas, and freed pages between blocks still in use stay
// resident, so a process that served a flood of clients keeps its height
// after they have left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace base {

// Blocks of 128 KiB and more get mappings of their own, which go back to
// the system when freed. Left to itself, glibc raises that threshold to the
// size of each such block freed (up to 32 MiB): large buffers then come from
// the arenas, which keep their pages. For a program's main, before threads.
void MapLargeBlocks();

// Returns what the allocator keeps of freed memory to the system
// (malloc_trim) a short while after it is told that much was freed (clients
// that held buffers have left): once within `delay` of a Freed, and again
// after the last one, so churn costs one trim a `delay` at most. Its thread
// starts with the first Freed; without one to spare, nothing is returned.
class FreedMemoryReturner {
 public:
  explicit FreedMemoryReturner(
      std::chrono::milliseconds delay = std::chrono::seconds(1));
  ~FreedMemoryReturner();
  FreedMemoryReturner(const FreedMemoryReturner&) = delete;
  FreedMemoryReturner& operator=(const FreedMemoryReturner&) = delete;

  // Any thread; never waits for a trim.
  void Freed();
  // Trims done so far.
  size_t Trims() const;

 private:
  void run(std::stop_token st);

  const std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // mu_
  size_t trims_ = 0;      // mu_
  bool started_ = false;  // mu_
  std::jthread thread_;   // mu_
};

}  // namespace base
