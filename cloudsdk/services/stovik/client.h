// The object-storage client: a core SDK client configured for the service,
// the settings every call starts from, and one method per operation. Each
// method makes a fresh per-call context from the client's settings, applies
// the call's client options, builds the body and calls the operation with
// the client itself as the SDK's Client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloudsdk/nimbra/client.h"
#include "cloudsdk/services/stovik/api/object.h"

namespace cloudsdk::services::stovik {

using api::Option;
using api::PostObjectArgs;
using api::PostObjectResult;
using api::PutObjectArgs;
using api::PutObjectResult;
using api::StovikContext;

struct StovikClientConfiguration {
  std::string Ak;
  std::string Sk;
  // A host, optionally led by "https://" or "http://"; empty: the default
  // endpoint (KESTOV_ENDPOINT_STOVIK, else the build's default).
  std::string Endpoint;
  bool RedirectDisabled = false;
  bool PathStyleEnable = false;
  bool DisableKeepAlives = false;
  // Certificates are verified whatever this says; setting it is logged.
  bool NoVerifySSL = false;
  bool ExclusiveHTTPClient = false;
  std::shared_ptr<const nimbra::RetryPolicy> retryPolicy;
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
  std::string ApiVersion;                    // "v1" (empty) or "v2"
};

// The region of the default endpoint.
inline constexpr char DEFAULT_REGION[] = "bj";

// The default endpoint: KESTOV_ENDPOINT_STOVIK when set, else the build's
// default origin.
base::Result<std::string> DefaultEndpoint();

class Client : public nimbra::Client {
 public:
  // Signed with the two keys (both empty: anonymous), redirects off, an HTTP
  // client of its own, the object-storage retry policy, "v1".
  static base::Result<std::shared_ptr<Client>> NewClient(
      const std::string& ak, const std::string& sk,
      const std::string& endpoint);
  // Writes the defaults of retryPolicy and ApiVersion back into `config`.
  static base::Result<std::shared_ptr<Client>> NewClientWithConfig(
      StovikClientConfiguration& config);

  // A call context from the client's settings with `ctx` (background when
  // absent) and Content-MD5 off.
  StovikContext NewStovikContext(std::optional<base::Context> ctx = {}) const;

  // --- Core methods, passed to the embedded client ---
  const nimbra::NimbraClientConfiguration& GetNimbraClientConfig()
      const override;
  base::Status SendRequest(nimbra::NimbraRequest* request,
                           nimbra::NimbraResponse* response) override;
  base::Status SendRequestFromBytes(nimbra::NimbraRequest* request,
                                    nimbra::NimbraResponse* response,
                                    std::string_view bytes) override;
  base::Status SendRequestV2(nimbra::NimbraRequest* request,
                             nimbra::NimbraResponse* response) override;

  // --- Put and post ---
  base::Result<std::string> PutObject(const std::string& bucket,
                                      const std::string& object,
                                      std::shared_ptr<nimbra::Body> body,
                                      const PutObjectArgs* args,
                                      const std::vector<Option>& options = {});
  base::Result<std::string> PutObjectWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, std::shared_ptr<nimbra::Body> body,
      const PutObjectArgs* args, const std::vector<Option>& options = {});
  base::Result<std::string> BasicPutObject(
      const std::string& bucket, const std::string& object,
      std::shared_ptr<nimbra::Body> body,
      const std::vector<Option>& options = {});
  base::Result<std::string> PutObjectFromBytes(
      const std::string& bucket, const std::string& object, std::string bytes,
      const PutObjectArgs* args, const std::vector<Option>& options = {});
  base::Result<std::string> PutObjectFromBytesWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, std::string bytes, const PutObjectArgs* args,
      const std::vector<Option>& options = {});
  base::Result<std::string> PutObjectFromString(
      const std::string& bucket, const std::string& object, std::string text,
      const PutObjectArgs* args, const std::vector<Option>& options = {});
  base::Result<std::string> PutObjectFromStringWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, std::string text, const PutObjectArgs* args,
      const std::vector<Option>& options = {});
  base::Result<std::string> PutObjectFromFile(
      const std::string& bucket, const std::string& object,
      const std::string& file_name, const PutObjectArgs* args,
      const std::vector<Option>& options = {});
  base::Result<std::string> PutObjectFromFileWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, const std::string& file_name,
      const PutObjectArgs* args, const std::vector<Option>& options = {});
  base::Result<std::string> PutObjectFromStream(
      const std::string& bucket, const std::string& object,
      util::Reader& reader, const PutObjectArgs* args,
      const std::vector<Option>& options = {});
  base::Result<std::string> PutObjectFromStreamWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, util::Reader& reader,
      const PutObjectArgs* args, const std::vector<Option>& options = {});
  base::Result<api::PutObjectOutput> PutObjectFromFileWithCallback(
      const std::string& bucket, const std::string& object,
      const std::string& file_name, const PutObjectArgs* args,
      const std::vector<Option>& options = {});
  base::Result<api::PutObjectOutput> PutObjectWithCallback(
      const std::string& bucket, const std::string& object,
      std::shared_ptr<nimbra::Body> body, const PutObjectArgs* args,
      const std::vector<Option>& options = {});

  base::Result<PostObjectResult> PostObjectFromBytes(
      const std::string& bucket, const std::string& object, std::string bytes,
      const PostObjectArgs* args, const std::vector<Option>& options = {});
  base::Result<PostObjectResult> PostObjectFromString(
      const std::string& bucket, const std::string& object, std::string text,
      const PostObjectArgs* args, const std::vector<Option>& options = {});
  base::Result<PostObjectResult> PostObjectFromFile(
      const std::string& bucket, const std::string& object,
      const std::string& file_name, const PostObjectArgs* args,
      const std::vector<Option>& options = {});
  base::Result<PostObjectResult> PostObjectFromStream(
      const std::string& bucket, const std::string& object,
      util::Reader& reader, const PostObjectArgs* args,
      const std::vector<Option>& options = {});

  const std::shared_ptr<nimbra::NimbraClient>& Core() const { return core_; }

  int64_t MaxParallel = 10;
  int64_t MultipartSize = 12582912;
  StovikContext Settings;  // the client's call defaults

 private:
  explicit Client(std::shared_ptr<nimbra::NimbraClient> core)
      : core_(std::move(core)) {}

  // Context and client options of a call; "Handle stovik client options
  // failed: %s" on failure.
  base::Result<StovikContext> CallContext(std::optional<base::Context> ctx,
                                          const std::vector<Option>& options);
  // The put methods that build a replayable body after the option step.
  using BodyMaker =
      std::function<base::Result<std::shared_ptr<nimbra::Body>>(bool calc_md5)>;
  base::Result<api::PutObjectOutput> PutBuilt(
      std::optional<base::Context> ctx, bool with_context,
      const std::string& bucket, const std::string& object,
      const BodyMaker& make, const PutObjectArgs* args,
      const std::vector<Option>& options);
  base::Result<PostObjectResult> PostBuffer(const std::string& bucket,
                                            const std::string& object,
                                            std::string content,
                                            const PostObjectArgs* args,
                                            const std::vector<Option>& options);

  std::shared_ptr<nimbra::NimbraClient> core_;
};

}  // namespace cloudsdk::services::stovik
