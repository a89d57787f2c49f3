// Blocking reads and writes on a connection's socket with time limits, for
// handlers: they run on their own thread and may read the body and stream
// the response as they go. Internal to the server (holds Asio types).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "halvorn/apis/webservice/deadline.h"
#include "halvorn/apis/webservice/server.h"

namespace halvorn::apis::webservice {

inline constexpr std::string_view kInterimContinue =
    "HTTP/1.1 100 Continue\r\n\r\n";

// A synchronous stream for Beast's parser, and the response's writes.
class SyncIo {
 public:
  SyncIo(int fd, const ServerOptions& opts) : fd_(fd), opts_(opts) {}

  int fd() const { return fd_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers,
                   boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return Read(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }

  // Some bytes into `out`, waiting up to the silence limit and the read
  // deadline: eof at the end, timeout past either.
  size_t Read(void* out, size_t size, boost::system::error_code& ec);

  // Reads give up at this instant (steady clock ticks) too.
  void SetReadDeadline(int64_t ticks) { read_deadline_ = ticks; }

  // Sends part of the response.
  base::Status Send(std::initializer_list<std::string_view> parts);

  // Sends an interim response, unless the final one has begun.
  base::Status SendInterim(std::string_view text);

  // The same from another thread, without waiting: false when the final
  // response has begun or is being written, or the socket takes nothing
  // now.
  bool TrySendInterim(std::string_view text);

  // A new request on the connection: nothing of its response went out.
  void NextRequest();

 private:
  base::Status sendLocked(std::initializer_list<std::string_view> parts);
  // False on timeout; readiness, hang-up and errors return true, and the
  // next call reports them.
  bool wait(short events, int timeout_ms) const;

  int fd_;
  const ServerOptions& opts_;
  int64_t read_deadline_ = kNoDeadline;
  std::mutex send_mu_;
  bool response_started_ = false;
};

}  // namespace halvorn::apis::webservice
