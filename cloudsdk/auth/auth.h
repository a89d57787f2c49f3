// Credentials, signing options and the V1 request signer.
//
// The secret key and the session token are never part of any text form,
// log line or error; only the access key id is shown.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cloudsdk/http/request.h"

namespace cloudsdk::auth {

struct NimbraCredentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for permanent keys

  // "ak: <access key id>".
  std::string String() const;
};

base::Result<NimbraCredentials> NewNimbraCredentials(std::string accessKeyId,
                                                     std::string secretKey);
base::Result<NimbraCredentials> NewSessionNimbraCredentials(
    std::string accessKeyId, std::string secretKey, std::string sessionToken);

struct SignOptions {
  std::set<std::string> HeadersToSign;  // lower-case names
  int64_t Timestamp = 0;                // seconds since the epoch; 0 = now
  int ExpireSeconds = 0;

  std::string String() const;
};

// {"host", "content-length", "content-type", "content-md5"}.
const std::set<std::string>& DEFAULT_HEADERS_TO_SIGN();
inline constexpr int DEFAULT_EXPIRE_SECONDS = 1800;
inline constexpr std::string_view NIMBRA_AUTH_VERSION = "nimbra-auth-v1";
inline constexpr std::string_view SIGN_JOINER = "\n";
inline constexpr std::string_view SIGN_HEADER_JOINER = ";";

class Signer {
 public:
  virtual ~Signer() = default;
  // Sets the request's Authorization header (and the security-token header
  // for temporary credentials). The request must carry its final method,
  // URI, parameters and headers.
  virtual void Sign(http::Request* request,
                    const NimbraCredentials* credentials,
                    const SignOptions* options) const = 0;
};

class NimbraV1Signer : public Signer {
 public:
  void Sign(http::Request* request, const NimbraCredentials* credentials,
            const SignOptions* options) const override;
};

// Parts of the canonical request, exposed for the signer's tests.
std::string getCanonicalURIPath(std::string_view uri);
std::string getCanonicalQueryString(const http::Params& params);
// Returns the canonical header lines and sets `signed_names`.
std::string getCanonicalHeaders(const http::Headers& headers,
                                const std::set<std::string>& headers_to_sign,
                                std::string* signed_names);

}  // namespace cloudsdk::auth

// Formatting credentials never shows the secret parts.
template <>
struct fmt::formatter<cloudsdk::auth::NimbraCredentials>
    : fmt::formatter<std::string_view> {
  auto format(const cloudsdk::auth::NimbraCredentials& c,
              fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.String(), ctx);
  }
};
