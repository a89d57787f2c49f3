/*
 * Holds the parts of one HTTP request and turns them into a URL for sending or a text for logs. An
 * endpoint is split into protocol and host, and the host step then settles the port, so the
 * protocol has to be in place first. URL and log text share one query builder, which differs only
 * in whether secret values are dropped.
 */
#include "cloudsdk/http/request.h"

#include <charconv>

#include "base/strings.h"
#include "cloudsdk/util/util.h"

namespace cloudsdk::http {

// Ignores case because the maps keep names exactly as given: "authorization" must match as well.
bool IsSecretHeader(std::string_view name) {
  return base::EqualFold(name, "Authorization") ||
         base::EqualFold(name, "x-nimbra-security-token");
}

std::string Request::Endpoint() const {
  if (host_.empty()) return "";
  return protocol_ + "://" + host_;
}

void Request::SetEndpoint(std::string_view endpoint) {
  auto pos = endpoint.find("://");
  if (pos == std::string_view::npos) {
    protocol_ = "http";
    SetHost(std::string(endpoint));
  } else {
    // Set before SetHost, which picks the default port from protocol_.
    protocol_ = std::string(endpoint.substr(0, pos));
    SetHost(std::string(endpoint.substr(pos + 3)));
  }
}

void Request::SetHost(std::string host) {
  host_ = std::move(host);
  auto colon = host_.find(':');
  if (colon != std::string::npos) {
    // Views host_, not the argument, which has been moved from.
    std::string_view rest = std::string_view(host_).substr(colon + 1);
    int port = 0;
    auto [end, ec] =
        std::from_chars(rest.data(), rest.data() + rest.size(), port);
    // Accepts the port only if the whole remainder is a number in int range: "h:8080" gives 8080,
    // while "h:80a" stops at "a" and leaves port_ alone.
    if (ec == std::errc() && end == rest.data() + rest.size() && !rest.empty())
      port_ = port;
  }
  // A scheme other than http or https leaves the port at 0.
  if (port_ == 0) {
    if (protocol_ == "http") port_ = 80;
    if (protocol_ == "https") port_ = 443;
  }
}

// An absent header and one stored empty both give "".
std::string Request::Header(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? "" : it->second;
}

void Request::SetHeader(std::string name, std::string value) {
  headers_[std::move(name)] = std::move(value);
}

std::string Request::Param(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? "" : it->second;
}

void Request::SetParam(std::string name, std::string value) {
  params_[std::move(name)] = std::move(value);
}

namespace {
// Parameters come out in map order, sorted by name. With redact a secret keeps its name and "=",
// so a log still shows it was present.
std::string Query(const Params& params, bool redact) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += util::UriEncode(k, true);
    if (!v.empty()) {
      out.push_back('=');
      if (!redact || !IsSecretHeader(k)) out += util::UriEncode(v, true);
    }
  }
  return out;
}
}  // namespace

std::string Request::QueryString() const { return Query(params_, false); }

// uri_ is written as it stands; only the query is encoded.
std::string Request::GenerateUrl(bool addPort) const {
  if (addPort) {
    return fmt::format("{}://{}:{}{}?{}", protocol_, host_, port_, uri_,
                       QueryString());
  }
  return fmt::format("{}://{}{}?{}", protocol_, host_, uri_, QueryString());
}

std::string Request::String() const {
  // Presigned requests carry their signature and token as parameters.
  std::string out = fmt::format("\t{} {}://{}{}?{}\n", method_, protocol_,
                                host_, uri_, Query(params_, true));
  bool first = true;
  for (const auto& [k, v] : headers_) {
    // Newlines go between headers, so the text doesn't end with one.
    if (!first) out.push_back('\n');
    first = false;
    out += "\t" + k + "=";
    if (!IsSecretHeader(k)) out += v;
  }
  return out;
}

}  // namespace cloudsdk::http
