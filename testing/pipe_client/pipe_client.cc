/*
 * Talks to a line-oriented server over a Unix stream socket. Connect opens the socket, Send writes
 * whole requests, and ReadLine collects bytes in buf_ until it can cut off a line. Close drops the
 * buffer with the socket, so a reconnect never sees lines of the previous connection.
 */
#include "testing/pipe_client/pipe_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace testing_support {

PipeClient::~PipeClient() { Close(); }

PipeClient::PipeClient(PipeClient&& o) noexcept
    : fd_(o.fd_), buf_(std::move(o.buf_)) {
  // The moved-from client must not close the socket that this one now owns.
  o.fd_ = -1;
}

bool PipeClient::Connect(const std::string& path) {
  Close();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // On Linux sun_path has 108 bytes, so 107 is the longest path taken; the zeroed addr supplies
  // the closing NUL.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return false;
  }
  return true;
}

bool PipeClient::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::optional<std::string> PipeClient::ReadLine(
    std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock: after a recv that brought "a\nb\n", the second call
    // returns "b" without touching the socket, even with a zero timeout.
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // At the end of the stream an unfinished line stays in buf_ and is not returned.
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, size_t(n));
  }
}

std::optional<std::string> PipeClient::Call(std::string_view line) {
  std::string out(line);
  out += '\n';
  if (!Send(out)) return std::nullopt;
  return ReadLine();
}

void PipeClient::CloseWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void PipeClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

bool WaitForSocket(const std::string& path, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    PipeClient c;
    if (c.Connect(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace testing_support
