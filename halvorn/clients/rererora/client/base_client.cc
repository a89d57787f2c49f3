/*
 * Turns calls into HTTP requests for a JSON service and its replies into results or typed errors.
 * The header's templates encode the body, BuildRequest checks the parts and adds the headers, Send
 * performs the exchange, and MapStatus decides whether the body may be decoded. DoRaw stops after
 * Send and leaves the status to the caller. Event streams go another way: sseRequest builds the
 * request and the SSE code takes it from there.
 */
#include "halvorn/clients/rererora/client/base_client.h"

#include <curl/curl.h>

#include "base/curl/curl.h"
#include "base/strings.h"
#include "base/url.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::clients::rererora::client {

namespace {

// Checks that `url` parses as an absolute URL, as the request constructor of
// a URL library would.
base::Status CheckURL(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return base::Fail("curl: out of memory");
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  // Freed before the result is looked at, so both ways out release the handle; the error text
  // needs only the code.
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) {
    return base::Failf("parse \"{}\": {}", base::StripControl(url),
                       curl_url_strerror(rc));
  }
  return {};
}

}  // namespace

BaseClient::BaseClient(Config config)
    : base_url_(std::move(config.BaseURL)),
      http_(std::move(config.HTTPClient)),
      directory_(std::move(config.Directory)),
      device_id_(std::move(config.DeviceID)),
      account_id_(std::move(config.AccountID)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // Tested after the slashes are cut, so a BaseURL of "/" also ends up with the default.
  if (base_url_.empty()) base_url_ = std::string(kDefaultBaseURL);
  if (!http_) http_ = DefaultHttpClient();
}

// Joins by plain concatenation: the path must bring its leading slash and be escaped already, as
// PathReplace does for values. A query whose one key has no values is not empty as a map, so {"k":
// {}} leaves a bare "?" at the end.
std::string BaseClient::BuildURL(std::string_view path,
                                 const Query& query) const {
  std::string url = base_url_;
  url += path;
  if (!query.empty()) {
    url += '?';
    url += base::EncodeQuery(query);
  }
  return url;
}

// A blank first value counts as absent and later values are not looked at: {"  ", "/b"} gives the
// default directory, not "/b".
std::string BaseClient::ResolveDirectory(const Query& query) const {
  if (auto it = query.find("directory");
      it != query.end() && !it->second.empty()) {
    std::string_view d = base::TrimSpace(it->second.front());
    if (!d.empty()) return std::string(d);
  }
  return std::string(base::TrimSpace(directory_));
}

base::Result<Request> BaseClient::BuildRequest(
    const base::Context& ctx, std::string_view method, std::string_view path,
    const Query& query, const HeaderMap* extra,
    std::optional<std::string> body) const {
  Request req;
  req.ctx = ctx;
  req.url = BuildURL(path, query);
  req.method = std::string(method);
  if (!base::IsHttpToken(req.method)) {
    return base::Failf("net/http: invalid method \"{}\"",
                       base::StripControl(req.method));
  }
  TRY_STATUS(CheckURL(req.url));
  if (extra) {
    for (const auto& [name, value] : *extra) {
      if (!base::IsHttpToken(name)) {
        return base::Failf("net/http: invalid header field name \"{}\"",
                           base::StripControl(name));
      }
    }
  }
  // What counts is whether a body is present, not its length: an empty string still gets the
  // Content-Type, while nullopt does not.
  req.body = std::move(body);
  if (req.body) req.header.Set("Content-Type", "application/json");
  if (std::string dir = ResolveDirectory(query); !dir.empty()) {
    req.header.Set(kDirectoryHeader, base::PathEscape(dir));
  }
  // The source is asked again for each request. If it fails or returns an empty id, the request
  // goes out without the header rather than failing.
  if (device_id_) {
    if (auto id = device_id_(); id && !id->empty()) {
      req.header.Set(kDeviceIDHeader, base::StripControl(*id));
    }
  }
  if (!account_id_.empty()) {
    req.header.Set(kAccountIDHeader, base::StripControl(account_id_));
  }
  // Set last so that a caller's header replaces one made above, the account id for instance.
  if (extra) {
    for (const auto& [name, value] : *extra)
      req.header.Set(name, base::StripControl(value));
  }
  infra::dlog::APP(ctx).Debugf("[RERERORA PROXY] url={}, headers: {}", req.url,
                               req.header.RedactedString());
  return req;
}

base::Result<Response> BaseClient::Send(const Request& request) const {
  auto resp = http_->Do(request);
  if (!resp) {
    // Null when the error holds no TransferError; such failures get the general prefix below.
    const auto* where = resp.error().As<TransferError>();
    if (where && where->after_response) {
      return base::Fail(base::Wrap(resp.error(), "read response body"));
    }
    return base::Fail(base::Wrap(resp.error(), "http request failed"));
  }
  return resp;
}

namespace {

// Reply bodies may be up to the client's 256 MiB: error texts carry their
// start only.
std::string ErrorBody(std::string_view body) {
  return base::curl::Snippet(body, 512);
}

}  // namespace

base::Status BaseClient::MapStatus(const Response& resp) {
  const int status = resp.status_code;
  if (status >= 200 && status <= 299) return {};
  if (status == 400) {
    auto e = DecodeBadRequestError(resp.body);
    // A 400 body that decodes but claims success is no usable error, so its text is quoted
    // instead.
    if (!e || e->Success)
      return base::Failf("bad request (400): {}", ErrorBody(resp.body));
    return base::Fail(AsError(std::move(*e)));
  }
  if (status == 404) {
    // Other services also answer 404, so the typed error needs the exact name; anything else is
    // quoted as text.
    auto e = DecodeNotFoundError(resp.body);
    if (e && e->Name == "NotFoundError")
      return base::Fail(AsError(std::move(*e)));
    return base::Failf("not found (404): {}", ErrorBody(resp.body));
  }
  // Whatever is left lands here, redirects included: a 302 with an empty body becomes "unexpected
  // status 302: ".
  auto e = DecodeRereroraError(resp.body);
  if (e && !e->Message.empty()) return base::Fail(AsError(std::move(*e)));
  return base::Failf("unexpected status {}: {}", status, ErrorBody(resp.body));
}

// A 500 is a success here; an error means that the exchange itself failed.
base::Result<RawResponse> BaseClient::DoRaw(const Request& request) const {
  TRY(Response resp, Send(request));
  RawResponse raw;
  raw.StatusCode = resp.status_code;
  raw.ContentType = resp.header.Get("Content-Type");
  raw.Body = std::move(resp.body);
  return raw;
}

std::string BaseClient::PathReplace(
    std::string_view tmpl, const std::map<std::string, std::string>& params) {
  // One left-to-right pass: a value that itself looks like a placeholder is
  // escaped ("{" -> "%7B"), so the order of parameters cannot matter.
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      // When no "}" follows or the name is unknown, just the "{" is copied and the scan goes on
      // right behind it. In "{x{id}" the name "x{id" is unknown, yet "{id}" is still filled.
      size_t close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos) {
        auto it = params.find(std::string(tmpl.substr(i + 1, close - i - 1)));
        if (it != params.end()) {
          out += base::PathEscape(it->second);
          i = close + 1;
          continue;
        }
      }
    }
    out += tmpl[i++];
  }
  return out;
}

// Sets its headers itself instead of going through BuildRequest, so the device and account headers
// are not among them.
Request BaseClient::sseRequest(const base::Context& ctx, std::string_view path,
                               const Query& query) const {
  Request req;
  req.ctx = ctx;
  req.method = "GET";
  req.url = BuildURL(path, query);
  req.header.Set("Accept", "text/event-stream");
  req.header.Set("Cache-Control", "no-cache");
  if (std::string dir = ResolveDirectory(query); !dir.empty()) {
    req.header.Set(kDirectoryHeader, base::PathEscape(dir));
  }
  return req;
}

SSEStream BaseClient::StreamSSE(const base::Context& ctx, std::string_view path,
                                const Query& query) const {
  return SSEStream::Start(http_, sseRequest(ctx, path, query));
}

base::Status BaseClient::StartSSE(
    const base::Context& ctx, std::string_view path, const Query& query,
    std::shared_ptr<StreamCall> call, SSEBatchFunc on_events,
    std::function<void(base::Status)> done) const {
  // The namespace is needed: a bare StartSSE would find this member and hide the free function.
  return client::StartSSE(*http_, std::move(call), sseRequest(ctx, path, query),
                          std::move(on_events), std::move(done));
}

}  // namespace halvorn::clients::rererora::client
