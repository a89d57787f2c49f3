// What every object-storage operation shares: the per-call context, the
// request and response records with their hooks, the one send routine
// (addressing, bucket-name check, backup-endpoint resend, response hooks),
// the object-key check and the retry policy.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloudsdk/nimbra/client.h"
#include "cloudsdk/nimbra/retry_policy.h"

namespace cloudsdk::services::stovik::api {

struct StovikContext {
  // Keeps path-style addressing on a regional storage host.
  bool PathStyleEnable = false;
  // Bound to the request when present.
  std::optional<base::Context> Ctx;
  // "v2" selects the replaying send; anything else the plain one.
  std::string ApiVersion = "v1";
  // Whether replayable bodies built by an operation carry a Content-MD5.
  bool EnableCalcMd5 = true;
};

// A background context, "v1", Content-MD5 on, path style off.
StovikContext DefaultStovikContext();

struct StovikRequest;
struct StovikResponse;
using RequestTracker = std::function<base::Status(StovikRequest&)>;
using ResponseHandler = std::function<base::Status(StovikResponse&)>;

struct StovikRequest : nimbra::NimbraRequest {
  std::string BucketName;  // empty for service-level operations
  std::string ObjectKey;
  std::vector<RequestTracker> Tracker;
};

struct StovikResponse : nimbra::NimbraResponse {
  std::vector<ResponseHandler> Handler;
};

// The back-off policy of the core plus a retry of status 403.
class StovikRetryPolicy : public nimbra::BackOffRetryPolicy {
 public:
  using BackOffRetryPolicy::BackOffRetryPolicy;
  bool ShouldRetry(const base::Error* err, int attempts) const override;
  std::string TypeName() const override { return "StovikRetryPolicy"; }
};

// {3, 20000, 300}.
const std::shared_ptr<const nimbra::RetryPolicy>& DEFAULT_STOVIK_RETRY_POLICY();

// The storage domain ("<label>.<top label>") and the CDN host suffix; both
// follow the default endpoint's host.
const std::string& StorageDomain();
const std::vector<std::string>& DEFAULT_CNAME_LIKE_LIST();

// Addresses the request against `endpoint`: scheme, host, and a URI with or
// without the bucket, from the URI the operation built.
void setUriAndEndpoint(const nimbra::Client& cli, StovikRequest& req,
                       const StovikContext& ctx, std::string_view endpoint,
                       const std::string& uri);

// Addresses, checks the bucket name, sends (plain or replaying), resends once
// to the backup endpoint when that is due, then runs the response handlers.
base::Status SendRequest(nimbra::Client& cli, StovikRequest& req,
                         StovikResponse& resp, const StovikContext& ctx);

// The object-key rule of presigned addresses.
base::Status validateObjectKey(std::string_view key);

// 3 to 63 characters of a-z, 0-9 and "-", not starting or ending in "-".
bool ValidBucketName(std::string_view bucket);

// A CDN host of the storage domain, or a virtual host
// (<bucket>.<region>.<domain>); a port is ignored.
bool isCnameLikeHost(std::string_view host);
// An IPv4 or IPv6 address, a port ignored.
bool isIpHost(std::string_view host);

// The part of the URI after its first path segment ("/" when none).
std::string getCnameUri(std::string_view uri);

}  // namespace cloudsdk::services::stovik::api
