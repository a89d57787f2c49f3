// Client of the loopback forward proxy that carries every cloud-console call.
//
// Requests go as plain HTTP to the proxy with the full console URL as the
// request target (absolute form); the proxy adds the user's credentials and
// carries them on. Nothing here adds a credential, and no proxy setting of
// the environment is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base::curl {
class PeerGate;
}

namespace halvorn::clients::proxy {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

namespace internal {
class Transfer;
}

// An answer whose body is still arriving. Reading pulls the transfer on the
// caller's thread; destroying the answer (or Close) drops the connection if
// the body was not read to its end.
class StreamResponse {
 public:
  explicit StreamResponse(std::unique_ptr<internal::Transfer> t);
  ~StreamResponse();
  StreamResponse(const StreamResponse&) = delete;
  StreamResponse& operator=(const StreamResponse&) = delete;

  int StatusCode() const;
  const HeaderList& Header() const;
  // First value, name matched without regard to case; empty when absent.
  std::string GetHeader(std::string_view name) const;

  // The next piece of the body; an empty text once the body has ended. A
  // transfer failure, or the end of the request's context, is an error.
  base::Result<std::string> Read();
  void Close();

 private:
  std::unique_ptr<internal::Transfer> t_;
};

// Receives every console answer that is not status 200 (type, subtype,
// message). The message body is already cut and masked. The entry points it
// at the telemetry push; without a sink nothing is reported.
using ErrEventSink =
    std::function<void(const base::Context& ctx, const std::string& tp,
                       const std::string& sub_type, const std::string& msg)>;
void SetErrEventSink(ErrEventSink sink);

struct ProxyClientOptions {
  std::string proxy_host = "127.0.0.1:20880";
  std::string target_domain;  // console origin, no trailing slash
  // Whole call of ProxyRequest: connect, send, read the answer.
  std::chrono::milliseconds timeout{10'000};
  // Answers above this size are refused rather than held in memory.
  size_t max_body = size_t{32} << 20;
  // Bounds on the calls waiting for the proxy's answers (see
  // base::curl::PeerGate); null: the process's gate.
  std::shared_ptr<base::curl::PeerGate> peer_gate;
};

class ProxyClient {
 public:
  explicit ProxyClient(ProxyClientOptions options);
  ~ProxyClient();
  ProxyClient(const ProxyClient&) = delete;
  ProxyClient& operator=(const ProxyClient&) = delete;

  // "http://" + proxy host unless it already names a scheme.
  std::string ProxyURL() const;
  std::string TargetURL(std::string_view path) const;

  // The whole answer body, whatever the status; a status other than 200 is
  // reported once through the event sink. Errors only for transport
  // failures (time-out and cancellation included).
  base::Result<std::string> ProxyRequest(const base::Context& ctx,
                                         std::string_view method,
                                         std::string_view path,
                                         std::string_view body);
  base::Result<std::string> Get(const base::Context& ctx,
                                std::string_view path);
  base::Result<std::string> Post(const base::Context& ctx,
                                 std::string_view path, std::string_view body);
  // No time limit of its own (the context still cancels); no status check,
  // no telemetry. Returns once the answer's head has arrived.
  base::Result<std::unique_ptr<StreamResponse>> PostStream(
      const base::Context& ctx, std::string_view path, std::string_view body);

  struct Pool;

 private:
  ProxyClientOptions options_;
  std::string proxy_url_;
  std::shared_ptr<Pool> pool_;  // shared with answers still streaming
};

// The process-wide client, made at the first call from the options last
// given to SetProxyClientOptions (the entry gives the configured proxy port
// and console origin).
std::shared_ptr<ProxyClient> GetProxyClient();
// Replaces the process-wide client's options; the next GetProxyClient makes
// a fresh client from them.
void SetProxyClientOptions(ProxyClientOptions options);

// A failed answer's body as it may leave the machine in telemetry: values
// of token, key, secret, credential and password fields masked, then cut to
// 2 KiB (on a character boundary).
std::string TelemetryBody(std::string_view body);
inline constexpr size_t kTelemetryBodyMax = 2048;

}  // namespace halvorn::clients::proxy
