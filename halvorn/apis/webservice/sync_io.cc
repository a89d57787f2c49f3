/*
 * Tries each socket call first and polls only when the kernel answers EAGAIN, so the time limits
 * rely on a non-blocking descriptor. Writers share send_mu_, which keeps an interim response from
 * landing inside the final one, and response_started_, which shuts interim responses out once the
 * final one begins. NextRequest has to run between requests to let them in again.
 */
#include "halvorn/apis/webservice/sync_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <cstring>

namespace halvorn::apis::webservice {

size_t SyncIo::Read(void* out, size_t size, boost::system::error_code& ec) {
  ec = {};
  if (size == 0) return 0;
  while (true) {
    ssize_t n = ::recv(fd_, out, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      ec = boost::system::error_code(err, boost::system::system_category());
      return 0;
    }
    int wait_ms = ToMs(opts_.read_timeout);
    // The silence limit starts afresh at each wait, the deadline does not: with 30000 ms of
    // silence allowed and 5000 ms left, the poll gets 5000. Bytes already received are returned
    // even past the deadline, as recv runs first.
    if (read_deadline_ != kNoDeadline) {
      int left = MsUntil(read_deadline_);
      if (left == 0) {
        ec = boost::beast::error::timeout;
        return 0;
      }
      wait_ms = std::min(wait_ms, left);
    }
    if (!wait(POLLIN, wait_ms)) {
      ec = boost::beast::error::timeout;
      return 0;
    }
  }
}

base::Status SyncIo::Send(std::initializer_list<std::string_view> parts) {
  std::lock_guard lock(send_mu_);
  // Set before writing, so even a failed or partial send keeps interim responses out.
  response_started_ = true;
  return sendLocked(parts);
}

base::Status SyncIo::SendInterim(std::string_view text) {
  std::lock_guard lock(send_mu_);
  if (response_started_) return {};
  return sendLocked({text});
}

bool SyncIo::TrySendInterim(std::string_view text) {
  // Another sender may hold the lock while it polls for room, so a busy lock means giving up at
  // once.
  std::unique_lock lock(send_mu_, std::try_to_lock);
  if (!lock.owns_lock() || response_started_) return false;
  ssize_t n =
      ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n <= 0) return false;
  if (static_cast<size_t>(n) == text.size()) return true;
  // Part of it went out: the rest must follow, or the stream is broken.
  return sendLocked({text.substr(static_cast<size_t>(n))}).has_value();
}

void SyncIo::NextRequest() {
  std::lock_guard lock(send_mu_);
  response_started_ = false;
}

// Needs send_mu_ held and at most four non-empty parts, the size of iov.
base::Status SyncIo::sendLocked(std::initializer_list<std::string_view> parts) {
  iovec iov[4];
  int count = 0;
  for (auto p : parts) {
    if (p.empty()) continue;
    iov[count].iov_base = const_cast<char*>(p.data());
    iov[count].iov_len = p.size();
    ++count;
  }
  iovec* cur = iov;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        return base::Failf("write response: {}", std::strerror(err));
      }
      if (!wait(POLLOUT, ToMs(opts_.write_timeout))) {
        return base::Fail("write response: timed out", &base::kIo);
      }
      continue;
    }
    auto left = static_cast<size_t>(n);
    // A short write can end inside a part: 15 bytes taken from parts of 10 and 20 drop the first
    // and leave the second 5 bytes in, with 15 to go.
    while (count > 0 && left >= cur->iov_len) {
      left -= cur->iov_len;
      ++cur;
      --count;
    }
    if (count > 0) {
      cur->iov_base = static_cast<char*>(cur->iov_base) + left;
      cur->iov_len -= left;
    }
  }
  return {};
}

bool SyncIo::wait(short events, int timeout_ms) const {
  pollfd p{fd_, events, 0};
  while (true) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;
  }
}

}  // namespace halvorn::apis::webservice
