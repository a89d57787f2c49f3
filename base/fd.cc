#include "base/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/standard_fds.h"

namespace base {

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only on purpose: a closed output stays unwritable, so a write to
    // it still fails as it would have; only its number is kept from files
    // opened later.
    int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

namespace {

void closeOne(int fd, CloseMode mode) {
  if (mode == CloseMode::kNow) {
    ::close(fd);
  } else if (int flags = ::fcntl(fd, F_GETFD); flags >= 0) {
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Only system calls and a buffer on the stack: no allocation after fork.
// Not instrumented, as it may run on a small stack of a child that shares
// its parent's memory.
__attribute__((no_sanitize("address"))) bool closeListed(int first,
                                                         CloseMode mode) {
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(struct dirent64) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      int fd = 0;
      const char* p = d->d_name;
      if (*p < '0' || *p > '9') continue;  // "." and ".."
      for (; *p >= '0' && *p <= '9'; ++p) fd = fd * 10 + (*p - '0');
      // The listing goes by number, so closing behind it skips nothing.
      if (fd >= first && fd != dir) closeOne(fd, mode);
    }
  }
  ::close(dir);
  return true;
}

// Every number from `first` below the soft limit (at most 2^20), asked a
// block at a time which are open: a limit of 2^20 costs 2,048 polls, not a
// million closes.
__attribute__((no_sanitize("address"))) void closePolled(int first,
                                                         CloseMode mode) {
  rlimit lim{};
  int end = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < (1u << 20)
                ? int(lim.rlim_cur)
                : 1 << 20;
  pollfd block[512];
  for (int from = first; from < end; from += int(std::size(block))) {
    int n = std::min(int(std::size(block)), end - from);
    for (int i = 0; i < n; ++i) block[i] = {from + i, 0, 0};
    bool polled = ::poll(block, nfds_t(n), 0) >= 0;
    for (int i = 0; i < n; ++i) {
      if (!polled || !(block[i].revents & POLLNVAL)) closeOne(from + i, mode);
    }
  }
}

// The soft limit RaiseDescriptorLimit found, set once before any child is
// started; none before it raised one.
constexpr uint64_t kNotRaised = RLIM_INFINITY;
std::atomic<uint64_t> given_limit{kNotRaised};

}  // namespace

__attribute__((no_sanitize("address"))) void CloseDescriptorsFrom(
    int first, CloseMode mode) {
  unsigned flags = mode == CloseMode::kOnExec ? CLOSE_RANGE_CLOEXEC : 0;
  if (::syscall(SYS_close_range, unsigned(first), ~0U, flags) == 0) return;
  if (closeListed(first, mode)) return;
  closePolled(first, mode);
}

void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = std::min<rlim_t>(lim.rlim_max, kRaisedDescriptorLimit);
  if (lim.rlim_cur >= want) return;
  rlim_t given = lim.rlim_cur;
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) given_limit.store(given);
}

uint64_t GivenDescriptorLimit() {
  if (uint64_t given = given_limit.load(); given != kNotRaised) return given;
  rlimit lim{};
  return ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 0;
}

uint64_t DescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
    return kRaisedDescriptorLimit;
  return lim.rlim_cur;
}

std::vector<size_t> ShareDescriptors(uint64_t limit, size_t reserve,
                                     std::span<const DescriptorShare> shares) {
  const uint64_t kept = std::max<uint64_t>(limit / 4, reserve);
  const uint64_t rest = limit > kept ? limit - kept : 0;
  uint64_t weights = 0;
  for (const auto& s : shares) weights += s.weight;
  std::vector<size_t> out;
  for (const auto& s : shares) {
    out.push_back(
        weights == 0 || s.cost == 0
            ? 0
            : static_cast<size_t>(rest * s.weight / weights / s.cost));
  }
  return out;
}

__attribute__((no_sanitize("address"))) void RestoreGivenDescriptorLimit() {
  uint64_t given = given_limit.load();
  rlimit lim{};
  if (given == kNotRaised || ::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = std::min<rlim_t>(given, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace base
