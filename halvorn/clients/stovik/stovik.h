// Halvorn's object uploads: a file through one process-wide anonymous client,
// and bytes or a stream under a temporary credential from the console. Each
// upload is capped at 100 MiB and runs under a background context, so it is
// not stopped when the HTTP request that started it goes away.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cloudsdk/util/io.h"

namespace halvorn::clients::stovik {

// Inclusive cap of every upload here.
inline constexpr int64_t kMaxUploadSize = 104857600;

// A temporary credential. The secret key and the token never reach a log
// line or an error text.
struct Credential {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string Endpoint;  // may be empty, with or without a scheme
  std::string Bucket;
};

// Uploads the file at `filePath` anonymously to `stovikBucket`/`stovikPath`;
// the content type follows the key's extension. `ctx` picks the logger.
base::Status UploadFileToStovik(const base::Context& ctx,
                                const std::string& filePath,
                                const std::string& stovikBucket,
                                const std::string& stovikPath);

// Uploads `data` to the credential's bucket as "application/json".
base::Status UploadBytesWithCredential(const base::Context& ctx,
                                       std::string data, const Credential& cred,
                                       const std::string& stovikPath);

// Reads exactly `size` bytes of `reader` (all of it when negative) and
// uploads them to the credential's bucket; the content type follows the
// key's extension.
base::Status UploadReaderWithCredential(const base::Context& ctx,
                                        cloudsdk::util::Reader& reader,
                                        int64_t size, const Credential& cred,
                                        const std::string& stovikPath);

// The endpoint a credential's client uses: its own (a scheme added when it
// has none) or the default one. Plain http is refused unless the host is a
// loopback address, so a signed request with its token never goes out in
// clear.
base::Result<std::string> CredentialEndpoint(const std::string& endpoint);

// Forgets the shared anonymous client (tests that move the default endpoint).
void ResetAnonymousClientForTest();

}  // namespace halvorn::clients::stovik
