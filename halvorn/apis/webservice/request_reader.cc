#include "halvorn/apis/webservice/request_reader.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string_view>

#include "base/strings.h"
#include "base/url.h"

namespace halvorn::apis::webservice {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Request target -> raw path, raw query and decoded path; false when the
// target is unusable.
bool parseTarget(std::string_view target, RequestInfo* info) {
  if (target.empty()) return false;
  if (target == "*") {
    info->raw_path = info->path = "*";
    return true;
  }
  if (base::ToLower(target.substr(0, 7)) == "http://" ||
      base::ToLower(target.substr(0, 8)) == "https://") {
    size_t scheme_end = target.find("://") + 3;
    size_t slash = target.find('/', scheme_end);
    size_t query = target.find('?', scheme_end);
    if (slash == std::string_view::npos ||
        (query != std::string_view::npos && query < slash)) {
      std::string rest(query == std::string_view::npos ? ""
                                                       : target.substr(query));
      return parseTarget("/" + rest, info);
    }
    target = target.substr(slash);
  }
  if (target.front() != '/') return false;
  target = target.substr(0, target.find('#'));
  size_t q = target.find('?');
  info->raw_path = std::string(target.substr(0, q));
  info->raw_query = q == std::string_view::npos
                        ? std::string()
                        : std::string(target.substr(q + 1));
  auto decoded = base::PathUnescape(info->raw_path);
  if (!decoded) return false;
  info->path = std::move(*decoded);
  return true;
}

// Whether the head frames its body unambiguously. Only "chunked" alone is
// a transfer coding we read; any other, a list, or one next to a
// Content-Length could make us and a proxy in front disagree on where the
// body ends, so such requests are refused and their connection closed.
// Two Host fields are refused for the same reason.
bool framingSound(const HeadParser& hp) {
  const auto& req = hp.get();
  if (req.count(http::field::host) > 1) return false;
  size_t codings = 0;
  bool chunked = false;
  for (const auto& field : req) {
    if (field.name() != http::field::transfer_encoding) continue;
    for (auto& token : base::Split(field.value(), ",")) {
      std::string_view t = base::TrimSpace(token);
      if (t.empty()) continue;
      ++codings;
      chunked = base::EqualFold(t, "chunked");
    }
    if (codings == 0) return false;  // an empty coding list
  }
  if (codings == 0) return true;
  return codings == 1 && chunked && req.version() >= 11 &&
         req.count(http::field::content_length) == 0;
}

}  // namespace

void LimitHead(HeadParser& hp, const ServerOptions& opts) {
  hp.header_limit(static_cast<uint32_t>(
      std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
  hp.body_limit(opts.max_body_bytes);  // checked against Content-Length
}

int HeadErrorStatus(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::operation_aborted) {
    return 0;
  }
  return ec == http::error::header_limit ? 431
         : ec == http::error::body_limit ? 413
                                         : 400;
}

int ReadHead(const HeadParser& hp, const ServerOptions& opts,
             RequestHead& out) {
  const auto& req = hp.get();
  if (!framingSound(hp)) return 400;
  RequestInfo& info = out.info;
  info.method = std::string(req.method_string());
  info.request_uri = std::string(req.target());
  if (!parseTarget(req.target(), &info)) return 400;
  for (const auto& field : req) {
    if (field.name() == http::field::host) {
      info.host = std::string(field.value());
      continue;
    }
    info.headers.Add(field.name_string(), field.value());
  }
  if (auto len = hp.content_length()) info.content_length = *len;
  info.has_body =
      hp.chunked() || (info.content_length && *info.content_length > 0);
  if (info.content_length && *info.content_length > opts.max_body_bytes) {
    return 413;
  }
  out.keep_alive = hp.keep_alive();
  out.http10 = req.version() < 11;
  out.expect_continue =
      !out.http10 &&
      base::EqualFold(
          base::TrimSpace(std::string_view(req[http::field::expect])),
          "100-continue");
  return 0;
}

}  // namespace halvorn::apis::webservice
