#include "halvorn/cmd/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace halvorn::cmd {
namespace {

std::atomic<int> g_write_fd{-1};
int g_read_fd = -1;

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = g_write_fd.load();
  // Later signals fill the pipe and are dropped: only the first one counts.
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

}  // namespace

SignalWaiter::SignalWaiter() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_read_fd = fds[0];
    g_write_fd = fds[1];
  }
  (void)!::pipe2(cancel_fd_, O_CLOEXEC);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

SignalWaiter::~SignalWaiter() {
  // Signals stay caught (and ignored) until exit; a second interrupt must not
  // cut the shutdown short.
  for (int fd : cancel_fd_)
    if (fd >= 0) ::close(fd);
}

std::optional<int> SignalWaiter::Wait() {
  pollfd fds[2] = {{g_read_fd, POLLIN, 0}, {cancel_fd_[0], POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (fds[1].revents) return std::nullopt;
    if (fds[0].revents & POLLIN) {
      unsigned char b = 0;
      if (::read(g_read_fd, &b, 1) == 1) return static_cast<int>(b);
    }
  }
}

void SignalWaiter::Cancel() {
  char b = 0;
  (void)!::write(cancel_fd_[1], &b, 1);
}

}  // namespace halvorn::cmd
