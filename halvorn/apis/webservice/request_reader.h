// Reading a request off a connection: the head parser's limits, the answer
// to a head that fails, the head as the engine sees it, and the body. Holds
// Beast types: include only from .cc files (the server and its fuzz target).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "halvorn/apis/webservice/body_read.h"
#include "halvorn/apis/webservice/request_context.h"
#include "halvorn/apis/webservice/server.h"

namespace halvorn::apis::webservice {

using HeadParser =
    boost::beast::http::request_parser<boost::beast::http::empty_body>;

// Sets the server's limits on a parser for the next request's head.
void LimitHead(HeadParser& hp, const ServerOptions& opts);

// The status a failed head read is answered with; 0 when the connection
// simply ended and gets no answer.
int HeadErrorStatus(const boost::system::error_code& ec);

// What the server takes from a parsed head (remote_addr is left empty).
struct RequestHead {
  RequestInfo info;
  bool keep_alive = false;
  bool http10 = false;
  bool expect_continue = false;
};

// Reads the parsed head of `hp` into `out`: 0, or the status to refuse the
// request with (its connection then closes).
int ReadHead(const HeadParser& hp, const ServerOptions& opts, RequestHead& out);

// Feeds the head parser what `buf` holds, consuming what it takes: {} once
// the head is parsed, need_more for more bytes, else why it failed. Never
// throws: a field the parser cannot hold fails as header_limit.
boost::system::error_code PutHead(HeadParser& hp,
                                  boost::beast::flat_buffer& buf);

// A chunk-size line with its extensions may take this many bytes.
inline constexpr size_t kMaxChunkLine = 4096;
// An unread request body up to this size is skipped to keep the connection;
// a larger rest closes it.
inline constexpr uint64_t kMaxDrainBytes = 64 * 1024;
// A body up to this size takes its place in a share of the body budget of
// its own.
inline constexpr uint64_t kSmallBody = 64 * 1024;
// A relay's handler starts once this much of its body is in.
inline constexpr uint64_t kStreamAhead = 64 * 1024;
inline constexpr std::string_view kBodyTooLarge =
    "http: request body too large";

// A request's body as the server reads it, apart from the socket: how its
// route takes it (the plan), the parser fed with what arrives, the cut at a
// route's limit, the bounds on framing bytes (chunk lines, trailers), and
// the answer to a body that fails. Bytes come from the caller's reads.
class BodyReader {
 public:
  using Parser =
      boost::beast::http::request_parser<boost::beast::http::string_body>;
  using Mode = BodyRead::Mode;

  // `hp` has parsed the head `head`; it is spent when there is a body.
  BodyReader(HeadParser& hp, const ServerOptions& opts,
             const RequestHead& head);
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // How the route reads the body. False when its declared length is over a
  // limit of the route that it enforces (413): then nothing is read.
  bool Plan(BodyRead route);
  // The memory a body read whole or up to a limit may take; 0 for one read
  // in parts.
  uint64_t Needs() const;
  // Whether the loop reads on before the handler runs.
  bool WantsMore() const;

  // Feeds what `buf` holds to the parser, consuming what it takes: a kUpTo
  // body is cut at its limit, and framing bytes past their bounds fail.
  // Returns the failure, also kept (Fail); never throws.
  boost::system::error_code Put(boost::beast::flat_buffer& buf);

  // A read of the body failed or ran out of time; later reads report it.
  // The answer is 413, 408, 431, 400 or 503 (neither memory nor a file for
  // the body: std::errc::not_enough_memory) where that is why; a client
  // that has gone gets none.
  void Fail(boost::system::error_code ec);
  // The answer to a body that failed, 0 for none.
  int refusal() const { return refusal_; }
  const base::Error* error() const { return error_ ? &*error_ : nullptr; }

  bool has_body() const { return has_body_; }
  Mode mode() const { return route_.mode; }
  // Declared over a kUpTo route's limit, or cut at it.
  bool cut() const { return skipped_ || truncated_; }
  bool Complete() const { return !has_body_ || parser_->is_done(); }
  // The body bytes held now in memory.
  std::string& body() { return parser_->get().body(); }
  uint64_t HeldBytes() const {
    return has_body_ ? parser_->get().body().size() : 0;
  }
  // The bytes received so far, held or spilled.
  uint64_t Received() const { return spilled_ + HeldBytes(); }

  // Moves the body held so far to an unlinked temporary file in `dir`, and
  // what arrives from then on: the body then holds no memory. False when no
  // file can be had (the body stays in memory).
  bool Spill(const std::string& dir);
  bool spilled() const { return spill_.valid(); }
  // The spilled body, and its length once it is in.
  int spill_fd() const { return spill_.get(); }
  uint64_t SpilledBytes() const { return spilled_; }
  // Whether the connection can serve another request: the body is in, or
  // what is left is small and the client is sending it (`asked`: not while
  // "100 Continue" is owed, which may never come).
  bool Reusable(bool asked = true) const;
  // The held bytes go; what is left unread is dropped as it arrives.
  void DropUnread();

 private:
  boost::system::error_code checkPending(std::string_view pending);
  boost::system::error_code flushSpill();

  const ServerOptions& opts_;
  bool has_body_;
  std::optional<uint64_t> declared_;
  BodyRead route_;
  bool skipped_ = false;      // declared past the limit of a kUpTo route
  bool truncated_ = false;    // cut at the limit of a kUpTo route
  bool last_line_ = false;    // the last chunk's line is in; trailers follow
  size_t trailers_from_ = 0;  // in what the parser waits for
  std::function<void(uint64_t, std::string_view, boost::system::error_code&)>
      extensions_;                // the parser's check of each chunk line
  std::optional<Parser> parser_;  // has_body_ only
  bool dropping_ = false;         // the rest is read only to be dropped
  base::Fd spill_;                // the body goes to this file
  uint64_t spilled_ = 0;          // bytes written to it
  std::optional<base::Error> error_;
  boost::system::error_code failed_;
  int refusal_ = 0;
};

}  // namespace halvorn::apis::webservice
