// An owned file descriptor, closing what a child must not inherit, and the
// descriptor limit of a program, of the programs it starts, and of what its
// peers may make it hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace base {

// Closes its descriptor on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class CloseMode {
  kNow,     // closed at once
  kOnExec,  // marked close-on-exec: still there for an error report
};

// Closes (or marks) every descriptor from `first` up. close_range does it in
// one call; on kernels without it (before 5.9, or before 5.11 for kOnExec)
// the descriptors /proc/self/fd lists are taken one by one, and without
// /proc those that poll finds open below the soft RLIMIT_NOFILE (at most
// 2^20). Async-signal-safe: it may run in the child of a threaded process
// between fork and exec.
void CloseDescriptorsFrom(int first, CloseMode mode = CloseMode::kNow);

// The most RaiseDescriptorLimit raises to: the kernel's default ceiling
// (fs.nr_open). A hard limit may be far above it where that ceiling was
// raised (systemd sets it near 2^30, and containers pass "infinity" on),
// which no program here could use.
inline constexpr uint64_t kRaisedDescriptorLimit = uint64_t{1} << 20;

// Raises the soft RLIMIT_NOFILE to the hard limit (at most
// kRaisedDescriptorLimit), as a program that holds many connections should:
// the soft limit most sessions give (1024) is kept low for programs that
// cannot take more, not for lack of resources. The soft limit given is kept
// for RestoreGivenDescriptorLimit. Once, in main, before the program starts
// another.
void RaiseDescriptorLimit();
// The soft limit the program was given: the one in force unless
// RaiseDescriptorLimit raised it.
uint64_t GivenDescriptorLimit();
// In a child between fork and exec: the soft limit back to what the program
// was given, for programs that misbehave with a large one (select(), a loop
// closing every descriptor up to it). Nothing when it was not raised. After
// CloseDescriptorsFrom, whose last resort reaches only the limit in force.
// Async-signal-safe.
void RestoreGivenDescriptorLimit();

// The soft RLIMIT_NOFILE in force; kRaisedDescriptorLimit when there is
// none (or it cannot be read).
uint64_t DescriptorLimit();

// One kind of thing a program's peers make it hold descriptors for (their
// connections, files opened for them): its part of the limit, and what
// each one costs.
struct DescriptorShare {
  size_t weight;  // parts of what the reserve leaves
  size_t cost;    // descriptors each one holds
};
// How many of each kind a soft limit of `limit` allows, so that no mix of
// them takes what another kind or the rest of the process needs: a quarter
// of the limit, and at least `reserve`, stays for the rest of the process
// (listeners, logs, the program's own files and calls); what is left is
// shared out in descriptors by weight.
std::vector<size_t> ShareDescriptors(uint64_t limit, size_t reserve,
                                     std::span<const DescriptorShare> shares);

}  // namespace base
