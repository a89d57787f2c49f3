// Reads DNS-over-TCP messages (a 2-byte big-endian length, then the
// message) from an Asio stream in a coroutine, with as few reads as the
// bytes arrive in: the length and the message usually come together, and
// messages a peer sends back to back are taken from what one read brought.
// For event-loop code only (include from .cc files).
//
//   FrameReader in(4096);
//   Frame f = co_await in.Next(sock);
//   if (f.ec) ...  // f.in_message: the length had arrived (f.length)
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace base::net {

struct Frame {
  // End of stream or a read error; asio::error::message_size for a length
  // of 0 or beyond the reader's limit.
  boost::system::error_code ec;
  // The error came after the length had been read.
  bool in_message = false;
  size_t length = 0;
  // Valid until the next call of Next.
  std::span<const uint8_t> message;
};

class FrameReader {
 public:
  // Room for a frame of up to 512 bytes at first (most are smaller: a
  // buffer that small comes from the allocator's fast path), grown to the
  // limit for a longer one.
  explicit FrameReader(size_t max_message)
      : max_(max_message),
        size_(2 + std::min<size_t>(max_message, 512)),
        buf_(new uint8_t[size_]) {}

  template <typename Stream>
  boost::asio::awaitable<Frame> Next(Stream& s) {
    Frame f;
    // Keep what is left of the last read at the front: a whole frame then
    // fits behind it.
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // Fill is a coroutine of its own: called only when bytes are missing.
    if (end_ < 2) {
      if (f.ec = co_await Fill(s, 2); f.ec) co_return f;
    }
    f.length = static_cast<size_t>(buf_[0] << 8 | buf_[1]);
    f.in_message = true;
    if (f.length == 0 || f.length > max_) {
      f.ec = boost::asio::error::message_size;
      co_return f;
    }
    if (2 + f.length > size_) Grow();
    if (end_ < 2 + f.length) {
      if (f.ec = co_await Fill(s, 2 + f.length); f.ec) co_return f;
    }
    f.message = {buf_.get() + 2, f.length};
    begin_ = 2 + f.length;
    co_return f;
  }

 private:
  // Reads until at least `want` bytes are buffered.
  template <typename Stream>
  boost::asio::awaitable<boost::system::error_code> Fill(Stream& s,
                                                         size_t want) {
    while (end_ < want) {
      auto [ec, n] = co_await s.async_read_some(
          boost::asio::buffer(buf_.get() + end_, size_ - end_),
          boost::asio::as_tuple(boost::asio::use_awaitable));
      end_ += n;
      if (ec && end_ < want) co_return ec;
    }
    co_return boost::system::error_code();
  }

  void Grow() {
    size_t size = 2 + max_;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
    std::memcpy(buf.get(), buf_.get(), end_);
    buf_ = std::move(buf);
    size_ = size;
  }

  size_t max_;
  size_t size_;
  // Uninitialised: only bytes read are looked at.
  std::unique_ptr<uint8_t[]> buf_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace base::net
