// Reading a request off a connection: the head parser's limits, the answer
// to a head that fails, the head as the engine sees it, and the body. Holds
// Beast types: include only from .cc files (the server and its fuzz target).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string>
#include <utility>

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

// Reads the body of the request whose head `hp` has parsed, at most `limit`
// bytes, from what `buf` holds and then from `stream`; the body goes to
// `*body` unless that is null. `hp` is spent.
template <class SyncReadStream>
boost::system::error_code ReadBody(SyncReadStream& stream,
                                   boost::beast::flat_buffer& buf,
                                   HeadParser& hp, uint64_t limit,
                                   std::string* body) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> bp(std::move(hp));
  bp.body_limit(limit);
  boost::system::error_code ec;
  http::read(stream, buf, bp, ec);
  if (!ec && body) *body = std::move(bp.get().body());
  return ec;
}

}  // namespace halvorn::apis::webservice
