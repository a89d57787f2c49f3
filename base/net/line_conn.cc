/*
 * Reads and writes LF-terminated lines with blocking calls on a descriptor handed to an Asio
 * socket. The reader keeps bytes past the current line in a buffer for its next call and returns
 * views into that buffer. Writers take turns on a mutex, while closing sets a flag and shuts the
 * socket down, so that a call woken by it can tell a local close from the peer's end.
 */
#include "base/net/line_conn.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace base::net {
namespace {

namespace asio = boost::asio;

// Only blocking operations run on these sockets, so the context they are
// registered with is never run; one serves every connection.
asio::io_context& BlockingContext() {
  static asio::io_context ctx;
  return ctx;
}

}  // namespace

struct LineConn::Impl {
  Impl(Fd fd, LineOptions o) : options(o), sock(BlockingContext()) {
    int family = AF_UNSPEC;
    socklen_t len = sizeof family;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &family, &len);
    boost::system::error_code ec;
    sock.assign(asio::generic::stream_protocol(family, 0), fd.get(), ec);
    // If assign fails, `fd` keeps ownership and `native` stays -1; ReadLine then finds the socket
    // not open and fails with kIo.
    if (!ec) native = fd.Release();  // the socket owns it now
  }

  LineOptions options;
  asio::generic::stream_protocol::socket sock;
  int native = -1;
  std::string buf;
  size_t consumed = 0;  // bytes of `buf` handed out by the last ReadLine
  bool too_long = false;
  std::mutex write_mu;
  std::atomic<bool> closed{false};
};

LineConn::LineConn(Fd fd, LineOptions options)
    : impl_(std::make_unique<Impl>(std::move(fd), options)) {}

LineConn::~LineConn() = default;

int LineConn::fd() const { return impl_->native; }

Result<std::string_view> LineConn::ReadLine() {
  Impl& m = *impl_;
  // Erasing waits until this call because the last returned view points into `buf`.
  if (m.consumed > 0) {
    m.buf.erase(0, m.consumed);
    m.consumed = 0;
  }
  auto closed = [] { return Fail("use of closed connection", &kClosed); };
  if (m.closed) return closed();
  auto too_long = [&] {
    return Fail(
        fmt::format("line too long (limit {} bytes)", m.options.max_line),
        &kLineTooLong);
  };
  if (m.too_long) return too_long();
  if (!m.sock.is_open()) return Fail("connection not open", &kIo);

  boost::system::error_code ec;
  size_t n = asio::read_until(
      m.sock, asio::dynamic_buffer(m.buf, m.options.max_line), '\n', ec);
  std::string_view line;
  if (!ec) {
    m.consumed = n;
    // `n` counts through the LF: with "one\ntw" buffered it is 4, the line is "one", and "tw"
    // stays for the next call.
    line = std::string_view(m.buf.data(), n - 1);
  } else if (ec == asio::error::not_found) {
    // not_found means `buf` reached max_line without a LF. The flag makes every later read fail
    // too, as the rest of that line would otherwise pass for a new one.
    m.too_long = true;
    // Tested before eof, since the shutdown in Close also ends the stream.
    return too_long();
  } else if (m.closed) {
    return closed();
  } else if (ec == asio::error::eof) {
    if (m.buf.empty() || !m.options.keep_unterminated) {
      m.buf.clear();
      return Fail("EOF", &kEof);
    }
    m.consumed = m.buf.size();
    line = m.buf;
  } else {
    return Fail("read: " + ec.message(), &kIo);
  }
  if (m.options.drop_cr && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

Status LineConn::WriteLine(std::string_view message) {
  Impl& m = *impl_;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(message),
                                         asio::buffer("\n", 1)};
  boost::system::error_code ec;
  {
    std::lock_guard lock(m.write_mu);
    if (m.closed) return Fail("use of closed connection", &kClosed);
    asio::write(m.sock, bufs, ec);
  }
  if (!ec) return Ok();
  if (m.closed) return Fail("use of closed connection", &kClosed);
  return Fail("write: " + ec.message(), &kIo);
}

void LineConn::Close() {
  Impl& m = *impl_;
  // The flag is set before the shutdown, so a woken reader sees it. Taking write_mu here would
  // wait behind a blocked writer.
  if (m.closed.exchange(true)) return;
  ::shutdown(m.native, SHUT_RDWR);
}

}  // namespace base::net
