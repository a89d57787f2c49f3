// An owned file descriptor, and closing what a child must not inherit.
#pragma once

#include <utility>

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
// /proc every number below the soft RLIMIT_NOFILE. Async-signal-safe: it
// may run in the child of a threaded process between fork and exec.
void CloseDescriptorsFrom(int first, CloseMode mode = CloseMode::kNow);

}  // namespace base
