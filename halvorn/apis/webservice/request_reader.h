// Reading a request off a connection: the head parser's limits, the answer
// to a head that fails, the head as the engine sees it, and the body's
// framing. Holds Beast types: include only from .cc files (the server and
// its fuzz target).
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "halvorn/apis/webservice/body_plan.h"
#include "halvorn/apis/webservice/request_context.h"
#include "halvorn/apis/webservice/server.h"

namespace halvorn::apis::webservice {

using HeadParser =
    boost::beast::http::request_parser<boost::beast::http::empty_body>;

// Sets the server's limits on a parser for the next request's head.
void LimitHead(HeadParser& hp, const ServerOptions& opts);

// The status a failed head read is answered with (408 for one that timed
// out); 0 when the connection simply ended and gets no answer.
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
// A relay's handler starts once this much of its body is in.
inline constexpr uint64_t kStreamAhead = 64 * 1024;
inline constexpr std::string_view kBodyTooLarge =
    "http: request body too large";

class BodyParser;
// Passes the parser's body bytes on to `to` (BodyParser's own).
boost::system::error_code TakeParsed(BodyParser& to, std::string_view bytes);

// The parser's body type: each piece of the body goes to the BodyParser
// as it is parsed, which keeps none of it.
struct ParsedBody {
  struct value_type {
    value_type() = default;
    explicit value_type(BodyParser* p) : to(p) {}
    BodyParser* to = nullptr;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& v)
        : to_(*v.to) {}
    void init(const boost::optional<uint64_t>&, boost::system::error_code& ec) {
      ec = {};
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers,
               boost::system::error_code& ec) {
      size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        ec = TakeParsed(to_, std::string_view(
                                 static_cast<const char*>(b.data()), b.size()));
        if (ec) return n;
        n += b.size();
      }
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    BodyParser& to_;
  };
};

// A request body's framing, apart from the socket and from where its bytes
// go: how its route takes it (the plan), the parser fed with what arrives,
// the cut at a route's limit, the bounds on framing bytes (chunk lines,
// trailers), and the answer to a body that fails. Bytes come from the
// caller's reads; the body's own bytes go to the sink as they are parsed.
class BodyParser {
 public:
  using Parser = boost::beast::http::request_parser<ParsedBody>;
  using Mode = BodyPlan::Mode;
  // Takes the next bytes of the body; an error fails the body.
  using Sink = std::function<std::error_code(std::string_view)>;

  // `hp` has parsed the head `head`; it is spent when there is a body.
  BodyParser(HeadParser& hp, const ServerOptions& opts, const RequestHead& head,
             Sink sink);
  BodyParser(const BodyParser&) = delete;
  BodyParser& operator=(const BodyParser&) = delete;

  // How the route takes the body. False when its declared length is over a
  // limit of the route that it enforces (413): then nothing is read.
  bool Plan(BodyPlan plan);

  // Feeds what `buf` holds to the parser, consuming what it takes: a kUpTo
  // body is cut at its limit, and framing bytes past their bounds fail.
  // Returns the failure, also kept (Fail); never throws.
  boost::system::error_code Put(boost::beast::flat_buffer& buf);

  // A read of the body failed or ran out of time; later reads report it.
  // The answer is 413, 408, 431, 400 or 503 (no room for the body in
  // memory or a file: a std::errc error from the sink) where that is why;
  // a client that has gone gets none.
  void Fail(boost::system::error_code ec);
  // The answer to a body that failed, 0 for none.
  int refusal() const { return refusal_; }
  const base::Error* error() const { return error_ ? &*error_ : nullptr; }

  bool has_body() const { return has_body_; }
  Mode mode() const { return plan_.mode; }
  // Not read at all (declared over a kUpTo limit, or a limit of 0).
  bool unread() const { return unread_; }
  // Not read, or cut at a kUpTo limit.
  bool cut() const { return unread_ || truncated_; }
  bool Complete() const { return !has_body_ || parser_->is_done(); }
  // Whether more of the body may still come from the client.
  bool Open() const { return has_body_ && !cut() && !error_ && !Complete(); }
  // Body bytes passed to the sink.
  uint64_t received() const { return received_; }

  // Whether the connection can serve another request: the body is in, or
  // what is left is small and the client is sending it (`asked`: not while
  // "100 Continue" is owed, which may never come).
  bool Reusable(bool asked = true) const;
  // What is left unread is dropped as it arrives, never passed on.
  void DropUnread() { dropping_ = true; }

 private:
  friend boost::system::error_code TakeParsed(BodyParser&, std::string_view);
  // The parser's body bytes, on their way to the sink.
  boost::system::error_code take(std::string_view bytes);
  boost::system::error_code checkPending(std::string_view pending);

  const ServerOptions& opts_;
  const bool has_body_;
  const std::optional<uint64_t> declared_;
  Sink sink_;
  BodyPlan plan_;
  bool unread_ = false;       // not read: declared past a kUpTo limit
  bool truncated_ = false;    // cut at the limit of a kUpTo route
  bool last_line_ = false;    // the last chunk's line is in; trailers follow
  size_t trailers_from_ = 0;  // in what the parser waits for
  std::function<void(uint64_t, std::string_view, boost::system::error_code&)>
      extensions_;                // the parser's check of each chunk line
  std::optional<Parser> parser_;  // has_body_ only
  bool dropping_ = false;         // the rest is read only to be dropped
  uint64_t received_ = 0;
  std::optional<base::Error> error_;
  boost::system::error_code failed_;
  int refusal_ = 0;
};

}  // namespace halvorn::apis::webservice
