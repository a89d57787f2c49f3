/*
 * Frames a handler's output as one HTTP/1.x response. Writes gather in the connection's buffer
 * until it holds 64 KiB or Flush or Finish is called; commit() then sends the head with what is
 * buffered, and later writes go straight to the socket. Whether the whole body is known at that
 * moment decides between a Content-Length, chunks and, for HTTP/1.0, a body ended by closing. The
 * flags refused_, hijacked_, takeover_ and broken_ mark a response the handler may no longer
 * write, so Write and Flush test them before anything else.
 */
#include "halvorn/apis/webservice/conn_writer.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <iterator>

namespace halvorn::apis::webservice {

namespace http = boost::beast::http;

namespace {

// Responses are buffered up to this size so that small ones go out with a
// Content-Length in one write; anything larger is streamed chunked.
constexpr size_t kStreamThreshold = 64 * 1024;

// These statuses have no body by the HTTP standard, so commit() adds no Content-Length or
// Content-Type for them and Write drops the data.
bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// The size line of a chunk, "1a\r\n".
class ChunkSize {
 public:
  explicit ChunkSize(size_t n) {
    auto end = fmt::format_to(text_, FMT_COMPILE("{:x}\r\n"), n);
    size_ = static_cast<size_t>(end - text_);
  }
  std::string_view view() const { return {text_, size_}; }

 private:
  // A 64-bit size takes at most 16 hex digits, 18 bytes with the CRLF. Views point in here, so the
  // object must outlive the Send that uses them.
  char text_[24];
  size_t size_;
};

}  // namespace

void AppendStatus(std::string& out, int status) {
  auto reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  char digits[16];
  auto end = fmt::format_to(digits, FMT_COMPILE("{}"), status);
  out.append(digits, end);
  // Beast's text for a code it does not know: 299 comes out as "299 status code 299".
  if (reason == "<unknown-status>") {
    out += " status code ";
    out.append(digits, end);
    return;
  }
  out += ' ';
  out.append(reason.data(), reason.size());
}

// The status text serves twice, in the status line and as the body: 404 gives "404 Not Found" and
// a Content-Length of 13.
std::string PlainResponse(int status, std::string_view headers) {
  std::string text;
  AppendStatus(text, status);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "{}Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      text, headers, text.size(), text);
}

ConnWriter::ConnWriter(SyncIo& io, bool head, bool http10, WriterHooks& hooks,
                       ResponseBuffers& bufs)
    : io_(io),
      head_(head),
      http10_(http10),
      hooks_(hooks),
      head_text_(bufs.head),
      buf_(bufs.body) {
  head_text_.clear();
  buf_.clear();
}

base::Status ConnWriter::Write(std::string_view data) {
  if (refused_)
    return base::Fail(std::string(kTooManyStreams.name), &kTooManyStreams);
  if (hijacked_) return base::Fail("http: connection has been hijacked");
  if (takeover_) return base::Fail("http: response handed to the event loop");
  if (broken_)
    return base::Fail("write response: connection closed", &base::kIo);
  WriteHeaderNow();
  // Counted even when the data is then dropped for HEAD or a bodiless status, which still reports
  // success.
  size_ += static_cast<int64_t>(data.size());
  if (head_ || !bodyAllowed(status_)) return {};
  if (!committed_) {
    buf_.append(data);
    if (buf_.size() >= kStreamThreshold) return commit(false);
    return {};
  }
  return sendBody(data);
}

base::Status ConnWriter::Flush() {
  if (refused_)
    return base::Fail(std::string(kTooManyStreams.name), &kTooManyStreams);
  if (hijacked_) return base::Fail("http: connection has been hijacked");
  if (takeover_) return base::Fail("http: response handed to the event loop");
  if (broken_)
    return base::Fail("write response: connection closed", &base::kIo);
  WriteHeaderNow();
  if (!committed_) return commit(false);
  return {};
}

base::Result<HijackedConn> ConnWriter::Hijack() {
  if (hijacked_) return base::Fail("http: connection has been hijacked");
  if (takeover_) return base::Fail("http: response handed to the event loop");
  if (committed_) return base::Fail("http: response already written");
  auto conn = hooks_.Hijack();
  if (conn) hijacked_ = true;
  return conn;
}

base::Status ConnWriter::ReserveTakeOver() {
  if (refused_)
    return base::Fail(std::string(kTooManyStreams.name), &kTooManyStreams);
  // A place already held is enough, so reserving first and then calling TakeOver uses one place,
  // not two.
  if (stream_place_) return {};
  if (hijacked_ || takeover_)
    return base::Fail("http: response already handed over");
  if (hooks_.TakeStreamPlace()) {
    stream_place_ = true;
    return {};
  }
  // Answered as soon as the handler returns; a head that went out already
  // is cut off instead.
  if (committed_) {
    AbortResponse();
  } else {
    // Makes later writes fail while Finish still sends the 503 from the buffer; written_ keeps
    // WriteHeader from changing it.
    refused_ = true;
    headers_ = Headers();
    headers_.Set("Retry-After", "1");
    buf_.assign(kTooManyStreams.name);
    status_ = 503;
    written_ = true;
  }
  return base::Fail(std::string(kTooManyStreams.name), &kTooManyStreams);
}

base::Status ConnWriter::TakeOver(std::shared_ptr<LoopTakeover> takeover) {
  TRY_STATUS(ReserveTakeOver());
  if (broken_)
    return base::Fail("write response: connection closed", &base::kIo);
  takeover_ = std::move(takeover);
  return {};
}

Framing ConnWriter::framing() const {
  return {.chunked = chunked_, .discard = head_ || !bodyAllowed(status_)};
}

void ConnWriter::AbortResponse() {
  // A refused response is left alone, since broken_ would make Finish drop its 503.
  if (hijacked_ || broken_ || takeover_ || refused_) return;
  broken_ = true;
  buf_.clear();
}

void ConnWriter::Finish() {
  if (hijacked_ || broken_ || takeover_) return;
  if (!committed_) {
    (void)commit(true);
  } else if (chunked_) {
    (void)checked(io_.Send({"0\r\n\r\n"}));
  }
}

void ConnWriter::ResetToError() {
  headers_ = Headers();
  buf_.clear();
  status_ = 500;
  size_ = 0;
  written_ = true;
}

base::Status ConnWriter::commit(bool final) {
  // Set before sending, so that a failed send is not followed by a second head.
  committed_ = true;
  written_ = true;
  // The status line needs three digits: 99 or 1000 goes out as 500, though Status() still tells
  // the handler's value.
  int status = (status_ < 100 || status_ > 999) ? 500 : status_;
  bool with_body = bodyAllowed(status);
  // A client refused a long-lived response gives its connection back: it
  // would wait on it for the next while holding its place.
  keep_alive_ = !refused_ && hooks_.KeepAliveAllowed();

  std::string& head = head_text_;
  head.reserve(256);
  head += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
  AppendStatus(head, status);
  head += "\r\n";
  if (with_body && !buf_.empty() && !headers_.Has("Content-Type")) {
    headers_.Set("Content-Type", "text/plain; charset=utf-8");
  }
  headers_.Del("Transfer-Encoding");
  // A handler may state the default of HTTP/1.1 (event streams do); the
  // server alone decides, and says "close" when it will close.
  const std::string* connection = headers_.Find("Connection");
  // Read before Del, as the pointer leads into headers_.
  const bool says_keep_alive = connection && *connection == "keep-alive";
  headers_.Del("Connection");
  // When final, the buffer is the whole body, so its size is the length. A Content-Length set by
  // the handler stands, and when streaming it also turns chunking off.
  if (final) {
    if (with_body && !headers_.Has("Content-Length")) {
      char digits[24];
      auto end = fmt::format_to(digits, FMT_COMPILE("{}"), buf_.size());
      headers_.Set("Content-Length",
                   std::string_view(digits, static_cast<size_t>(end - digits)));
    }
  } else if (with_body && !headers_.Has("Content-Length")) {
    if (http10_) {
      keep_alive_ = false;  // the body ends when the connection does
    } else {
      chunked_ = true;
      headers_.Set("Transfer-Encoding", "chunked");
    }
  }
  if (!keep_alive_) {
    headers_.Set("Connection", "close");
  } else if (http10_ || says_keep_alive) {
    headers_.Set("Connection", "keep-alive");
  }
  for (const auto& [k, v] : headers_.entries()) {
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  head += "\r\n";
  base::Status st;
  // An empty buffer gets no chunk here: a chunk of size zero would end the body.
  if (chunked_ && !buf_.empty()) {
    ChunkSize size_line(buf_.size());
    st = io_.Send({head, size_line.view(), buf_, "\r\n"});
  } else {
    st = io_.Send({head, buf_});
  }
  buf_.clear();
  if (buf_.capacity() > ResponseBuffers::kKeep) buf_.shrink_to_fit();
  return checked(std::move(st));
}

base::Status ConnWriter::sendBody(std::string_view data) {
  if (data.empty()) return {};
  if (chunked_) {
    ChunkSize size_line(data.size());
    return checked(io_.Send({size_line.view(), data, "\r\n"}));
  }
  return checked(io_.Send({data}));
}

base::Status ConnWriter::checked(base::Status st) {
  // Only the first failure reaches the hook; broken_ then stops further writes.
  if (!st && !broken_) {
    broken_ = true;
    hooks_.Broken();
  }
  return st;
}

}  // namespace halvorn::apis::webservice
