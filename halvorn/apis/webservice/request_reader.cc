#include "halvorn/apis/webservice/request_reader.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <stdexcept>
#include <string_view>

#include "base/strings.h"
#include "base/url.h"

namespace halvorn::apis::webservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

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
         : ec == beast::error::timeout   ? 408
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

error_code PutHead(HeadParser& hp, beast::flat_buffer& buf) {
  error_code ec;
  while (buf.size() > 0 && !hp.is_header_done()) {
    size_t n = 0;
    try {
      n = hp.put(buf.data(), ec);
    } catch (const std::exception&) {
      ec = http::error::header_limit;  // a field longer than fields hold
    }
    buf.consume(n);
    if (ec) return ec;
  }
  return hp.is_header_done() ? error_code() : http::error::need_more;
}

BodyParser::BodyParser(HeadParser& hp, const ServerOptions& opts,
                       const RequestHead& head, Sink sink)
    : opts_(opts),
      has_body_(head.info.has_body),
      declared_(head.info.content_length),
      sink_(std::move(sink)) {
  if (has_body_) {
    parser_.emplace(std::move(hp), this);
    parser_->body_limit(opts.max_body_bytes);
    parser_->eager(true);
    // A line that came whole within a read is bounded too.
    extensions_ = [](uint64_t, std::string_view ext, error_code& ec) {
      if (ext.size() > kMaxChunkLine) ec = http::error::bad_chunk_extension;
    };
    parser_->on_chunk_header(extensions_);
  }
}

bool BodyParser::Plan(BodyPlan plan) {
  plan_ = plan;
  if (!has_body_) return true;
  const uint64_t limit = std::min(plan.limit, opts_.max_body_bytes);
  if (plan.mode == Mode::kUpTo && (limit == 0 || declared_ > limit)) {
    unread_ = true;  // the handler refuses it, or wants none of it
    return true;
  }
  if (declared_ > limit && plan.mode != Mode::kStreamed) return false;
  if (plan.mode != Mode::kUpTo) parser_->body_limit(limit);
  return true;
}

error_code BodyParser::Put(beast::flat_buffer& buf) {
  if (!has_body_) return {};
  if (error_) return failed_;
  error_code ec;
  while (buf.size() > 0 && !parser_->is_done()) {
    size_t n = 0;
    try {
      n = parser_->put(buf.data(), ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;  // a trailer longer than fields hold
    } catch (const std::exception&) {
      ec = http::error::body_limit;  // no memory for it
    }
    buf.consume(n);
    if (ec == http::error::need_more) {
      auto data = buf.data();
      ec = checkPending(
          std::string_view(static_cast<const char*>(data.data()), data.size()));
      break;
    }
    if (ec || n == 0) break;
    // Taken no further than the limit: the rest is never read.
    if (truncated_ || (plan_.mode == Mode::kUpTo && received_ == plan_.limit &&
                       !parser_->is_done())) {
      truncated_ = true;
      break;
    }
  }
  if (ec) Fail(ec);
  return ec;
}

error_code TakeParsed(BodyParser& to, std::string_view bytes) {
  return to.take(bytes);
}

error_code BodyParser::take(std::string_view bytes) {
  if (dropping_) return {};
  if (plan_.mode == Mode::kUpTo && bytes.size() > plan_.limit - received_) {
    bytes = bytes.substr(0, plan_.limit - received_);
    truncated_ = true;
  }
  received_ += bytes.size();
  return sink_(bytes);
}

// What the parser waits for whole is bounded: a chunk line with its
// extensions, then the trailers after the last one.
error_code BodyParser::checkPending(std::string_view pending) {
  if (!parser_->chunked() || pending.size() <= kMaxChunkLine) return {};
  const size_t from = pending.starts_with("\r\n") ? 2 : 0;
  if (!last_line_) {
    std::string_view line = pending.substr(from, kMaxChunkLine + 2);
    size_t eol = line.find("\r\n");
    if (eol == std::string_view::npos) {
      if (line.size() > kMaxChunkLine) return http::error::bad_chunk_extension;
      return {};
    }
    // A complete line the parser waits behind is the last chunk's.
    last_line_ = true;
    trailers_from_ = from + eol + 2;
  }
  if (pending.size() - trailers_from_ > opts_.max_header_bytes)
    return http::error::header_limit;
  return {};
}

void BodyParser::Fail(error_code ec) {
  if (error_) return;
  failed_ = ec;
  if (ec == http::error::body_limit) {
    refusal_ = 413;
    error_ = base::Error(std::string(kBodyTooLarge), &base::kInvalidArgument);
  } else if (ec == http::error::header_limit) {
    refusal_ = 431;
    error_ = base::Error("http: request trailers too large",
                         &base::kInvalidArgument);
  } else if (ec == std::errc::not_enough_memory || ec == std::errc::io_error) {
    refusal_ = 503;
    error_ = base::Error("http: no room for the request body", &base::kIo);
  } else if (ec == beast::error::timeout ||
             ec == asio::error::operation_aborted) {
    refusal_ = 408;
    error_ = base::Error("http: request body timed out", &base::kIo);
  } else {
    // Broken framing is answered; a client that has gone is not.
    if (ec.category() ==
            http::make_error_code(http::error::bad_chunk).category() &&
        ec != http::error::partial_message &&
        ec != http::error::end_of_stream) {
      refusal_ = 400;
    }
    error_ = base::Error(
        fmt::format("failed to read request body: {}", ec.message()),
        &base::kIo);
  }
}

bool BodyParser::Reusable(bool asked) const {
  if (!has_body_) return true;
  if (error_) return false;
  if (parser_->is_done()) return true;
  if (!asked) return false;
  auto left = parser_->content_length_remaining();
  return left.has_value() && *left <= kMaxDrainBytes;
}

}  // namespace halvorn::apis::webservice
