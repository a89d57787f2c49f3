// Client configuration shared by every service client of the SDK.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloudsdk/auth/auth.h"
#include "cloudsdk/http/client.h"
#include "cloudsdk/nimbra/retry_policy.h"

namespace cloudsdk::nimbra {

inline constexpr const char* SDK_VERSION = "0.9.266";
inline constexpr const char* DEFAULT_REGION = "bj";
inline constexpr const char* DEFAULT_PROTOCOL = "http";
inline constexpr const char* DEFAULT_CONTENT_TYPE =
    "application/json;charset=utf-8";
inline constexpr int DEFAULT_CONNECTION_TIMEOUT_IN_MILLIS = 1200000;
inline constexpr int64_t DEFAULT_WARN_LOG_TIMEOUT_IN_MILLS = 5000;

// "nimbra-sdk/<version>/<compiler>/<os>/<arch>", fixed at build time.
const std::string& DEFAULT_USER_AGENT();

struct NimbraClientConfiguration {
  std::string Endpoint;  // host[:port], optionally with "scheme://"
  std::string ProxyUrl;  // copied into every request when not empty
  std::string Region;
  std::string UserAgent;
  std::optional<auth::NimbraCredentials> Credentials;  // absent: unsigned
  auth::SignOptions SignOption;
  std::shared_ptr<const RetryPolicy> Retry;
  int ConnectionTimeoutInMillis = 0;  // applied in whole seconds
  bool CnameEnabled = false;
  std::string BackupEndpoint;
  bool RedirectDisabled = false;
  bool DisableKeepAlives = false;
  // Passed on for callers; certificates are verified regardless.
  bool NoVerifySSL = false;
  std::optional<http::Duration> DialTimeout;
  std::optional<http::Duration> KeepAlive;
  std::optional<http::Duration> ReadTimeout;
  std::optional<http::Duration> WriteTimeOut;
  std::optional<http::Duration> TLSHandshakeTimeout;
  std::optional<http::Duration> IdleConnectionTimeout;
  std::optional<http::Duration> ResponseHeaderTimeout;
  std::optional<http::Duration> HTTPClientTimeout;
  std::shared_ptr<http::HTTPClient> HTTPClient;
  std::optional<int64_t> UploadRatelimit;    // KiB per second
  std::optional<int64_t> DownloadRatelimit;  // KiB per second

  // Multi-line text form; shows the access key id only, never the secret key,
  // the token or a proxy password.
  std::string String() const;

  // The transport settings that this configuration asks for.
  http::ClientConfig TransportConfig() const;
};

}  // namespace cloudsdk::nimbra
