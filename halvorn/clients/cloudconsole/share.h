// Console calls behind sharing: the temporary object-storage credential
// (cached until five minutes before it expires), share creation and the
// query of a share by its code. The credential's key pair and token are
// secrets: nothing here logs them or puts them into an error text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace halvorn::clients::cloudconsole {

struct ShareCredentialResult {
  std::string AccessKeyID;      // "accessKeyId" / "access_key_id"
  std::string SecretAccessKey;  // "secretAccessKey" / "secret_access_key"
  std::string SessionToken;     // "sessionToken" / "session_token"
  std::string Bucket;
  std::string Endpoint;
  std::string Prefix;
  std::string PublicBaseURL;  // "publicBaseUrl" / "public_base_url"
  std::chrono::system_clock::time_point CreateTime{};  // zero: not given
  std::chrono::system_clock::time_point Expiration{};  // zero: not given
  std::string SessionUniqID;  // "sessionUniqId" / "session_uniq_id"

  // The four key fields are set and `now` is more than five minutes before
  // the expiry.
  bool CacheValid(std::chrono::system_clock::time_point now) const;
};

// Reads the credential object: every value must be a JSON string (null
// reads as empty); the camel-case key wins over the snake-case one when both
// are non-empty.
base::Result<ShareCredentialResult> DecodeShareCredential(
    std::string_view json);

// The cached credential while valid, else one fetch under the cache's write
// lock. A fetched credential with the four key fields is cached even when it
// expires soon (it is then fetched again next time).
base::Result<ShareCredentialResult> GetShareCredential(
    const base::Context& ctx);
// The console's answer as received; `refresh` empties the cache first.
base::Result<std::string> GetShareCredentialRaw(const base::Context& ctx,
                                                bool refresh);
void ResetShareCredentialCache();

// Posts `body` unchanged; the answer as received.
base::Result<std::string> CreateShare(const base::Context& ctx,
                                      std::string_view body);
// GET with "code" and, when not empty, "type"; the answer as received.
base::Result<std::string> QueryShare(const base::Context& ctx,
                                     std::string_view code,
                                     std::string_view share_type);

}  // namespace halvorn::clients::cloudconsole
