// One SDK request before it becomes an HTTP exchange.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "cloudsdk/util/io.h"

namespace cloudsdk::http {

class HTTPClient;

// Header and parameter maps are keyed by the exact text given: no case
// folding, so the signer sees precisely what is sent.
using Headers = std::map<std::string, std::string>;
using Params = std::map<std::string, std::string>;

class Request {
 public:
  Request() = default;
  virtual ~Request() = default;
  Request(const Request&) = default;
  Request& operator=(const Request&) = default;

  const std::string& Protocol() const { return protocol_; }
  void SetProtocol(std::string p) { protocol_ = std::move(p); }

  // protocol + "://" + host; empty without a host.
  std::string Endpoint() const;
  // "scheme://host[:port]" or a bare host (scheme http).
  void SetEndpoint(std::string_view endpoint);

  const std::string& Host() const { return host_; }
  // Takes the port from "host:port" when it parses; otherwise keeps the port
  // already set, or the scheme's default.
  void SetHost(std::string host);
  int Port() const { return port_; }
  void SetPort(int port) { port_ = port; }

  const std::string& Method() const { return method_; }
  void SetMethod(std::string m) { method_ = std::move(m); }
  const std::string& Uri() const { return uri_; }
  void SetUri(std::string uri) { uri_ = std::move(uri); }
  const std::string& ProxyUrl() const { return proxy_url_; }
  void SetProxyUrl(std::string url) { proxy_url_ = std::move(url); }
  int Timeout() const { return timeout_; }
  void SetTimeout(int seconds) { timeout_ = seconds; }
  int64_t Length() const { return length_; }
  void SetLength(int64_t n) { length_ = n; }
  const std::shared_ptr<util::Reader>& Body() const { return body_; }
  void SetBody(std::shared_ptr<util::Reader> body) { body_ = std::move(body); }

  const http::Headers& Headers() const { return headers_; }
  http::Headers& MutableHeaders() { return headers_; }
  void SetHeaders(http::Headers h) { headers_ = std::move(h); }
  std::string Header(const std::string& name) const;
  void SetHeader(std::string name, std::string value);

  const http::Params& Params() const { return params_; }
  void SetParams(http::Params p) { params_ = std::move(p); }
  std::string Param(const std::string& name) const;
  void SetParam(std::string name, std::string value);

  // Percent-encoded query: "k=v" (bare "k" for an empty value) joined by "&".
  std::string QueryString() const;

  const std::optional<base::Context>& Context() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  const std::shared_ptr<http::HTTPClient>& HTTPClient() const {
    return client_;
  }
  void SetHTTPClient(std::shared_ptr<http::HTTPClient> c) {
    if (c) client_ = std::move(c);
  }

  // Full URL; "?" is always written.
  std::string GenerateUrl(bool addPort) const;

  // Method, URL and headers for log lines; the values of the Authorization
  // and security-token headers and query parameters are left out.
  std::string String() const;

 private:
  std::string protocol_;
  std::string host_;
  int port_ = 0;
  std::string method_;
  std::string uri_;
  std::string proxy_url_;
  int timeout_ = 0;
  http::Headers headers_;
  http::Params params_;
  std::shared_ptr<util::Reader> body_;
  int64_t length_ = 0;
  std::optional<base::Context> ctx_;
  std::shared_ptr<http::HTTPClient> client_;
};

// Header names whose values never appear in any text form.
bool IsSecretHeader(std::string_view name);

}  // namespace cloudsdk::http
