// HTTP clients of the SDK on libcurl: one process-wide shared client, any
// number of exclusive clients, a fallback client, and Execute, which turns one
// Request into one exchange.
//
// A Transport owns a pool of idle connections. Each exchange drives its own
// curl handle on the caller's thread, so a slow peer stalls only its caller;
// deadlines (overall, connect, response head, per-read and per-write idle
// limits, cancellation) are checked while the exchange waits. Certificates are
// always verified, and a request uses a proxy only when it names one: proxy
// settings of the environment are never read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cloudsdk/http/request.h"
#include "cloudsdk/util/io.h"

namespace base::curl {
class PeerGate;
class SlotPool;
}  // namespace base::curl

namespace cloudsdk::http {

using Duration = std::chrono::nanoseconds;

// Called after every successful read or write on a connection with the byte
// count; the error is always null here. Bandwidth limiting hangs on these.
using ConnHook = std::function<void(int64_t n, const base::Error* err)>;

inline constexpr int defaultMaxIdleConnsPerHost = 500;
inline constexpr Duration defaultResponseHeaderTimeout =
    std::chrono::seconds(60);
inline constexpr Duration defaultDialTimeout = std::chrono::seconds(30);
inline constexpr Duration defaultKeepAlive = std::chrono::seconds(30);
inline constexpr Duration defaultSmallInterval = std::chrono::seconds(600);
inline constexpr Duration defaultLargeInterval = std::chrono::seconds(1200);
inline constexpr Duration defaultTLSHandshakeTimeout = std::chrono::seconds(10);
inline constexpr Duration defaultIdleConnTimeout = std::chrono::seconds(90);
inline constexpr Duration defaultHTTPClientTimeout = std::chrono::seconds(1200);

struct ClientConfig {
  bool RedirectDisabled = false;
  bool DisableKeepAlives = false;
  // Carried for callers, never honoured: certificate verification stays on.
  bool NoVerifySSL = false;
  std::optional<Duration> DialTimeout;
  std::optional<Duration> KeepAlive;
  std::optional<Duration> ReadTimeout;
  std::optional<Duration> WriteTimeout;
  std::optional<Duration> TLSHandshakeTimeout;
  std::optional<Duration> IdleConnectionTimeout;
  std::optional<Duration> ResponseHeaderTimeout;
  std::optional<Duration> HTTPClientTimeout;
  std::vector<ConnHook> PostRead;
  std::vector<ConnHook> PostWrite;

  // Overlays `src` onto this configuration: both switches always, present
  // durations, and the hooks appended. NoVerifySSL is never copied.
  void Copy(const ClientConfig* src);
};

const ClientConfig& DefaultClientConfig();
// DefaultClientConfig overlaid with each configuration in order; every
// duration of the result is present.
ClientConfig MergeWithDefaultConfig(
    std::initializer_list<const ClientConfig*> configs = {});

// Settings of one connection pool.
struct TransportSettings {
  Duration dial_timeout = defaultDialTimeout;
  Duration keep_alive = defaultKeepAlive;
  std::optional<Duration> read_timeout;   // absent: each read waits <= 600 s
  std::optional<Duration> write_timeout;  // absent: each write waits <= 600 s
  std::optional<Duration> tls_handshake_timeout;  // absent: no own limit
  std::optional<Duration> idle_conn_timeout;      // absent: kept until dead
  Duration response_header_timeout = defaultResponseHeaderTimeout;
  bool disable_keep_alives = false;
  int max_idle_per_host = defaultMaxIdleConnsPerHost;
  std::vector<ConnHook> post_read;
  std::vector<ConnHook> post_write;
  // Bounds on the calls waiting for answers (base::curl::PeerGate); a call
  // past them fails at once with base::curl::kPeerBusy. Null: the process's.
  std::shared_ptr<base::curl::PeerGate> peer_gate;
};

namespace internal {
class Exchange;
}  // namespace internal

class Transport {
 public:
  explicit Transport(TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const TransportSettings& settings() const { return settings_; }
  // Drops every pooled idle connection.
  void CloseIdleConnections();
  size_t IdleConnections() const;

 private:
  friend class internal::Exchange;

  const TransportSettings settings_;
  // Idle connections, grouped by scheme, host and proxy.
  std::shared_ptr<base::curl::SlotPool> pool_;
};

// A transport built from a merged configuration.
std::shared_ptr<Transport> NewTransportCustom(const ClientConfig& merged);

class HTTPClient {
 public:
  // `timeout` zero: no overall limit of the client's own.
  HTTPClient(std::shared_ptr<http::Transport> transport, Duration timeout,
             bool redirect_disabled)
      : transport_(std::move(transport)),
        timeout_(timeout),
        redirect_disabled_(redirect_disabled) {}

  // May be null: such a client sends through the fallback client's transport.
  const std::shared_ptr<http::Transport>& Transport() const {
    return transport_;
  }
  Duration Timeout() const { return timeout_; }
  bool RedirectDisabled() const { return redirect_disabled_; }
  void CloseIdleConnections() const {
    if (transport_) transport_->CloseIdleConnections();
  }

 private:
  std::shared_ptr<http::Transport> transport_;
  Duration timeout_;
  bool redirect_disabled_;
};

// The first of InitClient and InitClientWithTimeout builds the shared client;
// later calls of either change nothing.
void InitClient(ClientConfig config);
void InitClientWithTimeout(const ClientConfig& config);
// A fresh client with its own connection pool.
std::shared_ptr<HTTPClient> InitExclusiveHTTPClient(const ClientConfig& config);
// Checks a caller-supplied client; NilHTTPClient when it is absent.
base::Status InitWithSpecifiedClient(const std::shared_ptr<HTTPClient>& client);
base::Error NilHTTPClient();

// The shared client (null before the first Init) and the fallback client.
std::shared_ptr<HTTPClient> SharedHTTPClient();
const std::shared_ptr<HTTPClient>& DefaultHTTPClient();

// Marks every error that Execute returns, so the retry policy can tell
// transport failures from other errors.
struct TransportError : base::ErrorDetail {};

// The platform's response. Header names are in canonical form
// ("X-Nimbra-Request-Id"), in arrival order.
struct HTTPResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK": code and reason as received
  std::string Proto;   // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> Header;
  int64_t ContentLength = -1;  // -1 when unknown
  // Readable and closable; whoever reads it closes it. Closing an unfinished
  // body drops its connection.
  std::shared_ptr<util::Reader> Body;

  // First value of the header, name matched without regard to case.
  std::string Get(std::string_view name) const;
};

class Response {
 public:
  Response() = default;
  Response(std::shared_ptr<HTTPResponse> r, Duration elapsed)
      : http_(std::move(r)), elapsed_(elapsed) {}

  int StatusCode() const { return http_ ? http_->StatusCode : 0; }
  std::string StatusText() const { return http_ ? http_->Status : ""; }
  std::string Protocol() const { return http_ ? http_->Proto : ""; }
  const std::shared_ptr<HTTPResponse>& HttpResponse() const { return http_; }
  void SetHttpResponse(std::shared_ptr<HTTPResponse> r) {
    http_ = std::move(r);
  }
  Duration ElapsedTime() const { return elapsed_; }
  std::string GetHeader(std::string_view name) const;
  std::map<std::string, std::string> GetHeaders() const;
  int64_t ContentLength() const { return http_ ? http_->ContentLength : -1; }
  std::shared_ptr<util::Reader> Body() const {
    return http_ ? http_->Body : nullptr;
  }

 private:
  std::shared_ptr<HTTPResponse> http_;
  Duration elapsed_{0};
};

// Sends one request and returns once the response head has arrived; the body
// is read through the response. Any failure before that is an error (with a
// TransportError detail) and no response.
base::Result<Response> Execute(const Request& request);

}  // namespace cloudsdk::http
