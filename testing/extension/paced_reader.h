// Reading a socket at a fixed rate, as a peer under load does, and taking
// the WebSocket frames a server sent (unmasked, each message one frame) out
// of what was read: shared by the paced extension and the relay's tests'
// paced clients. Test-only.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// Every tick (10 ms) takes what the rate allowed since the last one, through
// one buffer of a fixed size (1 MiB, or `read_size` when larger); with
// `read_size`, every read takes that many bytes (less only when the socket
// holds less), as often as the rate allows. A tick that comes late (a busy
// machine) makes up for at most 50 ms, so the reading keeps its pace without
// bursts. Rate 0 reads nothing.
class PacedReader {
 public:
  PacedReader(int fd, uint64_t bytes_per_second, size_t read_size = 0)
      : fd_(fd),
        rate_(static_cast<double>(bytes_per_second)),
        read_size_(read_size),
        most_saved_(std::max(static_cast<double>(read_size), rate_ * 0.05)),
        buf_(std::max<size_t>(1 << 20, read_size)) {}

  // Waits for the next tick and appends what it reads to `in`; false once
  // the peer has closed (or the read failed).
  bool Tick(std::string& in) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto now = std::chrono::steady_clock::now();
    allowance_ = std::min(
        most_saved_,
        allowance_ +
            rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
    const double least = read_size_ > 0 ? static_cast<double>(read_size_) : 1;
    while (allowance_ >= least) {
      const size_t want =
          read_size_ > 0
              ? read_size_
              : std::min(buf_.size(), static_cast<size_t>(allowance_));
      ssize_t n = ::recv(fd_, buf_.data(), want, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        allowance_ = 0;  // nothing to read: what the rate allowed is lost
        break;
      }
      if (n <= 0) return false;
      // Less than asked: the socket ran dry, and nothing is saved up.
      allowance_ = static_cast<size_t>(n) < want
                       ? 0
                       : allowance_ - static_cast<double>(n);
      in.append(buf_.data(), static_cast<size_t>(n));
    }
    return true;
  }

 private:
  const int fd_;
  const double rate_;
  const size_t read_size_;
  const double most_saved_;
  std::vector<char> buf_;
  double allowance_ = 0;
  std::chrono::steady_clock::time_point last_ =
      std::chrono::steady_clock::now();
};

// Hands each whole frame at the front of `in` to `on_frame` (opcode and
// payload) and removes it, until `on_frame` returns false or no whole frame
// is left. False when `on_frame` said stop.
template <class OnFrame>
bool TakeServerFrames(std::string& in, OnFrame&& on_frame) {
  size_t used = 0;
  bool go_on = true;
  while (go_on) {
    std::string_view f = std::string_view(in).substr(used);
    if (f.size() < 2) break;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(f[i]); };
    uint64_t len = byte(1) & 0x7f;
    size_t at = 2;
    if (len >= 126) {
      const size_t width = len == 126 ? 2 : 8;
      if (f.size() < 2 + width) break;
      len = 0;
      for (size_t i = 0; i < width; ++i) len = len << 8 | byte(2 + i);
      at += width;
    }
    if (f.size() < at + len) break;
    go_on = on_frame(byte(0) & 0x0f, f.substr(at, len));
    used += at + len;
  }
  in.erase(0, used);
  return go_on;
}

}  // namespace testing_support
