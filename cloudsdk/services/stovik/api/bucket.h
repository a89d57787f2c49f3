// The object-storage service's bucket and account operations: listing
// buckets, objects and object versions, probing, creating and deleting a
// bucket, its region, the share-link request and the account-wide quota.
// Each takes the SDK client, its own arguments, the per-call context
// (absent: the default one) and call options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "cloudsdk/nimbra/client.h"
#include "cloudsdk/services/stovik/api/options.h"
#include "cloudsdk/services/stovik/api/pipeline.h"

namespace cloudsdk::services::stovik::api {

struct OwnerType {
  std::string Id;           // "id"
  std::string DisplayName;  // "displayName"
};

struct PrefixType {
  std::string Prefix;  // "prefix"
};

struct BucketSummaryType {
  std::string Name;
  std::string Location;
  std::string CreationDate;
  std::string QzvLocation;  // left out when empty
  bool EnableDedicated = false;
  bool EnableMultiAz = false;
};

struct ListBucketsResult {
  OwnerType Owner;
  std::vector<BucketSummaryType> Buckets;
};

// Query arguments, never sent as JSON.
struct ListObjectsArgs {
  std::string Delimiter;
  std::string Marker;
  int64_t MaxKeys = 0;
  std::string Prefix;
  std::string VersionIdMarker;
};

struct ObjectSummaryType {
  std::string Key;
  std::string LastModified;
  std::string ETag;
  int64_t Size = 0;
  std::string StorageClass;
  OwnerType Owner;
  std::string VersionId;
  bool IsLatest = false;
  bool DeleteMarker = false;
};

struct ListObjectsResult {
  std::string Name;
  std::string Prefix;
  std::string Delimiter;
  std::string Marker;
  std::string NextMarker;
  std::string NextVersionidMarker;
  int64_t MaxKeys = 0;
  bool IsTruncated = false;
  std::vector<ObjectSummaryType> Contents;
  std::vector<PrefixType> CommonPrefixes;
};

struct PutBucketArgs {
  std::string TagList;  // the "x-nimbra-tag-list" header, never in the JSON
  bool EnableMultiAz = false;
  std::string QzvLocation;       // left out when empty
  bool EnableDedicated = false;  // left out when false
};

struct LocationType {
  std::string LocationConstraint;
};

struct StovikShareLinkArgs {
  std::string Bucket;
  std::string Endpoint;
  std::string Prefix;
  std::string ShareCode;
  int64_t DurationSeconds = 0;
};

struct StovikShareResBody {
  std::string ShareUrl;
  int64_t LinkExpireTime = 0;
  std::string ShareCode;
};

struct UserQuotaArgs {
  int64_t MaxBucketCount = 0;
  int64_t MaxCapacityMegaBytes = 0;
};

// JSON in the service's keys and field order.
base::OrderedJson ToJson(const PutBucketArgs& a);
base::OrderedJson ToJson(const StovikShareLinkArgs& a);
base::OrderedJson ToJson(const StovikShareResBody& a);
base::OrderedJson ToJson(const UserQuotaArgs& a);
// Readers shared with the multipart listings; they throw on a value of the
// wrong type (the operations turn that into their decoding error).
OwnerType OwnerFromJson(const base::Json& j);
std::vector<PrefixType> PrefixesFromJson(const base::Json& j,
                                         std::string_view key);
void ReadInt(const base::Json& j, std::string_view key, int64_t& out);
void ReadInt(const base::Json& j, std::string_view key, int& out);
void ReadBool(const base::Json& j, std::string_view key, bool& out);

// Where the share-link service listens: KESTOV_ENDPOINT_STOVIK_SHARE, else
// the build's default origin.
base::Result<std::string> ShareLinkEndpoint();

base::Result<ListBucketsResult> ListBuckets(nimbra::Client& cli,
                                            const StovikContext* ctx,
                                            const std::vector<Option>& options);
base::Result<ListObjectsResult> ListObjects(nimbra::Client& cli,
                                            const std::string& bucket,
                                            const ListObjectsArgs* args,
                                            const StovikContext* ctx,
                                            const std::vector<Option>& options);
base::Result<ListObjectsResult> ListObjectsVersions(
    nimbra::Client& cli, const std::string& bucket, const ListObjectsArgs* args,
    const StovikContext* ctx, const std::vector<Option>& options);
// The response comes back with a send failure or a failed status too (as
// far as it was received); an option failure returns none.
struct HeadBucketOutcome {
  std::shared_ptr<StovikResponse> Response;
  std::optional<base::Error> Error;
};
HeadBucketOutcome HeadBucket(nimbra::Client& cli, const std::string& bucket,
                             const StovikContext* ctx,
                             const std::vector<Option>& options);
// The "Location" header of the answer.
base::Result<std::string> PutBucket(nimbra::Client& cli,
                                    const std::string& bucket,
                                    const PutBucketArgs* args,
                                    const StovikContext* ctx,
                                    const std::vector<Option>& options);
base::Status DeleteBucket(nimbra::Client& cli, const std::string& bucket,
                          const StovikContext* ctx,
                          const std::vector<Option>& options);
base::Result<std::string> GetBucketLocation(nimbra::Client& cli,
                                            const std::string& bucket,
                                            const StovikContext* ctx,
                                            const std::vector<Option>& options);
// The answer written back as JSON text. "shareCode length must be 0 or 6"
// and "duration must between 1 minute and 18 hours" are plain errors.
base::Result<std::string> GetStovikShareLink(
    nimbra::Client& cli, const std::string& bucket, const std::string& prefix,
    const std::string& shareCode, int64_t duration, const StovikContext* ctx,
    const std::vector<Option>& options);
// An absent record sends the body null.
base::Status PutUserQuota(nimbra::Client& cli, const UserQuotaArgs* args,
                          const StovikContext* ctx,
                          const std::vector<Option>& options);
base::Result<UserQuotaArgs> GetUserQuota(nimbra::Client& cli,
                                         const StovikContext* ctx,
                                         const std::vector<Option>& options);
base::Status DeleteUserQuota(nimbra::Client& cli, const StovikContext* ctx,
                             const std::vector<Option>& options);

}  // namespace cloudsdk::services::stovik::api
