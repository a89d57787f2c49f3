// A connected stream socket read as LF-terminated lines, with a bound on the
// line length, and written one whole line per message.
//
// One thread reads; any thread may write (whole lines never interleave) or
// close. Blocking calls suit servers whose handlers block and must run one
// after another per connection: one thread per connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/socket.h"

namespace base::net {

// A line longer than LineOptions::max_line.
inline constexpr ErrorKind kLineTooLong{"line too long"};

struct LineOptions {
  // The longest line accepted, its LF included; a longer one is a read error
  // (kLineTooLong) and the connection is no longer readable.
  size_t max_line = 1 << 20;
  // A CR just before the LF is dropped.
  bool drop_cr = true;
  // Bytes after the last LF at the end of the stream count as a last line;
  // otherwise they are dropped.
  bool keep_unterminated = true;
};

class LineConn {
 public:
  explicit LineConn(Fd fd, LineOptions options = {});
  ~LineConn();
  LineConn(const LineConn&) = delete;
  LineConn& operator=(const LineConn&) = delete;

  // The next line without its LF (and CR, per the options), valid until the
  // next call. Fails with kEof at the end of the stream, kClosed after
  // Close, kLineTooLong, or kIo.
  Result<std::string_view> ReadLine();

  // Writes `message` and one LF in a single write (retried until all of it
  // is out). `message` must not hold a LF.
  Status WriteLine(std::string_view message);

  // Shuts the socket down both ways: a blocked ReadLine or WriteLine
  // returns. Safe from any thread, and more than once.
  void Close();

  int fd() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::net
