// Object-storage operations that read objects or manage them without
// writing their content: download, metadata, preflight, select, delete,
// ACLs, restore, symbolic links, tags, and presigned addresses. Each takes
// the SDK client, the bucket and key, its arguments, the per-call context
// (absent: the default one) and call options.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "cloudsdk/auth/auth.h"
#include "cloudsdk/nimbra/body.h"
#include "cloudsdk/nimbra/client.h"
#include "cloudsdk/services/stovik/api/options.h"
#include "cloudsdk/services/stovik/api/pipeline.h"
#include "cloudsdk/util/field_codec.h"

namespace cloudsdk::services::stovik::api {

struct GetObjectArgs {
  // Response-header overrides ("ContentType", ...) and "x-nimbra-" query
  // parameters; other keys are ignored.
  std::map<std::string, std::string> Params;
  std::vector<int64_t> Ranges;  // first byte, last byte
  std::string IfMatch;
  std::string IfNoneMatch;
  std::string IfModifiedSince;    // an RFC 1123 GMT date, else dropped
  std::string IfUnModifiedSince;  // likewise
};

// The answer's body streams to the caller, who reads and closes it.
struct GetObjectResult : ObjectMeta {
  std::shared_ptr<util::Reader> Body;
};
struct GetObjectMetaResult : ObjectMeta {};

struct OptionsObjectArgs {
  std::string Origin;
  std::string RequestMethod;
  std::vector<std::string> RequestHeaders;
};

struct OptionsObjectResult {
  bool AllowCredentials = false;
  std::vector<std::string> AllowHeaders;
  std::vector<std::string> AllowMethods;
  std::string AllowOrigin;
  std::vector<std::string> ExposeHeaders;
  int64_t MaxAge = 0;
};

struct SelectObjectInput {
  std::string CompressionType;
  std::optional<std::map<std::string, std::string>> CsvParams;   // "csv"
  std::optional<std::map<std::string, std::string>> JsonParams;  // "json"
};
struct SelectObjectOutput {
  bool OutputHeader = false;
  std::optional<std::map<std::string, std::string>> CsvParams;
  std::optional<std::map<std::string, std::string>> JsonParams;
};
struct SelectObjectProgress {
  bool Enabled = false;
};
struct SelectObjectRequest {
  std::string Expression;
  std::string ExpressionType;
  std::optional<SelectObjectInput> InputSerialization;
  std::optional<SelectObjectOutput> OutputSerialization;
  std::optional<SelectObjectProgress> RequestProgress;
};
struct SelectObjectArgs {
  std::string SelectType;  // the query parameter "type"
  SelectObjectRequest SelectRequest;
};
struct SelectObjectResult {
  std::shared_ptr<util::Reader> Body;  // unread; the caller closes it
};

struct DeleteObjectArgs {
  std::string Key;
};
struct DeleteMultipleObjectsArgs {
  std::optional<std::vector<DeleteObjectArgs>> Objects;
};
struct DeleteObjectResult {
  std::string Key;
  std::string Code;
  std::string Message;
};
struct DeleteMultipleObjectsResult {
  std::vector<DeleteObjectResult> Errors;  // keys that were not deleted
};

struct GranteeType {
  std::string Id;
};
struct AclRefererType {
  std::vector<std::string> StringLike;
  std::vector<std::string> StringEquals;
};
struct AclTimeCond {
  std::string DateLessThan;
  std::string DateLessThanEquals;
  std::string DateGreaterThan;
  std::string DateGreaterThanEquals;
};
struct AclUserAgentType {
  std::vector<std::string> StringLike;
  std::vector<std::string> StringEquals;
};
struct AclCondType {
  std::vector<std::string> IpAddress;
  std::vector<std::string> NotIpAddress;
  AclRefererType Referer;
  bool SecureTransport = false;
  AclTimeCond CurrentTime;
  AclUserAgentType UserAgent;
  std::vector<std::string> VpcId;
};
struct GrantType {
  std::optional<std::vector<GranteeType>> Grantee;     // null when absent
  std::optional<std::vector<std::string>> Permission;  // null when absent
  std::vector<std::string> Resource;
  std::vector<std::string> NotResource;
  AclCondType Condition;
  std::string Effect;
};
// Field lists of the grant records for the record codec.
template <class V>
void Visit(V& v, GranteeType& r) {
  v("id", r.Id);
}
template <class V>
void Visit(V& v, AclRefererType& r) {
  v("stringLike", r.StringLike, util::Empty::kOmit);
  v("stringEquals", r.StringEquals, util::Empty::kOmit);
}
template <class V>
void Visit(V& v, AclTimeCond& r) {
  v("dateLessThan", r.DateLessThan, util::Empty::kOmit);
  v("dateLessThanEquals", r.DateLessThanEquals, util::Empty::kOmit);
  v("dateGreaterThan", r.DateGreaterThan, util::Empty::kOmit);
  v("dateGreaterThanEquals", r.DateGreaterThanEquals, util::Empty::kOmit);
}
template <class V>
void Visit(V& v, AclUserAgentType& r) {
  v("stringLike", r.StringLike, util::Empty::kOmit);
  v("stringEquals", r.StringEquals, util::Empty::kOmit);
}
template <class V>
void Visit(V& v, AclCondType& r) {
  v("ipAddress", r.IpAddress, util::Empty::kOmit);
  v("notIpAddress", r.NotIpAddress, util::Empty::kOmit);
  v("referer", r.Referer);
  v("secureTransport", r.SecureTransport, util::Empty::kOmit);
  v("currentTime", r.CurrentTime);
  v("userAgent", r.UserAgent);
  v("vpcId", r.VpcId, util::Empty::kOmit);
}
template <class V>
void Visit(V& v, GrantType& r) {
  v("grantee", r.Grantee);
  v("permission", r.Permission);
  v("resource", r.Resource, util::Empty::kOmit);
  v("notResource", r.NotResource, util::Empty::kOmit);
  v("condition", r.Condition);
  v("effect", r.Effect, util::Empty::kOmit);
}

struct PutObjectAclArgs {
  std::optional<std::vector<GrantType>> AccessControlList;
};
struct GetObjectAclResult {
  std::vector<GrantType> AccessControlList;
};

struct ObjectTag {
  std::string Key;
  std::string Value;
};
struct ObjectTags {
  std::optional<std::vector<ObjectTag>> TagInfo;
};
struct PutObjectTagArgs {
  std::optional<std::vector<api::ObjectTags>> ObjectTags;  // "tagSet"
};

// JSON in the service's keys and field order.
base::OrderedJson ToJson(const SelectObjectArgs& a);
base::OrderedJson ToJson(const DeleteMultipleObjectsArgs& a);
base::OrderedJson ToJson(const GrantType& g);
base::OrderedJson ToJson(const PutObjectAclArgs& a);
base::OrderedJson ToJson(const PutObjectTagArgs& a);
// Reads a grant; unknown keys are ignored, keys matched exactly first and
// then without regard to case.
base::Result<GrantType> GrantFromJson(const base::Json& j);

base::Result<GetObjectResult> GetObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const StovikContext* ctx, const std::map<std::string, std::string>& params,
    const std::vector<int64_t>& ranges);
base::Result<GetObjectResult> GetObjectWithArgs(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const StovikContext* ctx, const GetObjectArgs* args,
    const std::vector<Option>& options);
base::Result<GetObjectMetaResult> GetObjectMeta(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const StovikContext* ctx, const std::vector<Option>& options);
// `args` is required.
base::Result<OptionsObjectResult> OptionsObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const OptionsObjectArgs* args, const StovikContext* ctx,
    const std::vector<Option>& options);
// `args` is required.
base::Result<SelectObjectResult> SelectObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const SelectObjectArgs* args, const StovikContext* ctx,
    const std::vector<Option>& options);
base::Status DeleteObject(nimbra::Client& cli, const std::string& bucket,
                          const std::string& object,
                          const std::string& versionId,
                          const StovikContext* ctx,
                          const std::vector<Option>& options);
base::Result<DeleteMultipleObjectsResult> DeleteMultipleObjects(
    nimbra::Client& cli, const std::string& bucket,
    std::shared_ptr<nimbra::Body> body, const StovikContext* ctx,
    const std::vector<Option>& options);
// Exactly one of the canned ACL, the ACL body and the two grantee lists.
base::Status PutObjectAcl(nimbra::Client& cli, const std::string& bucket,
                          const std::string& object,
                          const std::string& cannedAcl,
                          std::shared_ptr<nimbra::Body> aclBody,
                          const std::vector<std::string>& grantRead,
                          const std::vector<std::string>& grantFullControl,
                          const StovikContext* ctx,
                          const std::vector<Option>& options);
base::Result<GetObjectAclResult> GetObjectAcl(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const StovikContext* ctx, const std::vector<Option>& options);
base::Status DeleteObjectAcl(nimbra::Client& cli, const std::string& bucket,
                             const std::string& object,
                             const StovikContext* ctx,
                             const std::vector<Option>& options);
base::Status RestoreObject(nimbra::Client& cli, const std::string& bucket,
                           const std::string& object,
                           const std::string& restoreTier, int restoreDays,
                           const StovikContext* ctx,
                           const std::vector<Option>& options);
// "stovik://<bucket>/<target>" for a link into another bucket, else the
// target key.
base::Result<std::string> GetObjectSymlink(nimbra::Client& cli,
                                           const std::string& bucket,
                                           const std::string& link,
                                           const StovikContext* ctx,
                                           const std::vector<Option>& options);
base::Status PutObjectTag(nimbra::Client& cli, const std::string& bucket,
                          const std::string& object,
                          const PutObjectTagArgs& tags,
                          const StovikContext* ctx,
                          const std::vector<Option>& options);
// The first tag set's map; empty when there is none.
base::Result<std::map<std::string, base::Json>> GetObjectTag(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const StovikContext* ctx, const std::vector<Option>& options);
base::Status DeleteObjectTag(nimbra::Client& cli, const std::string& bucket,
                             const std::string& object,
                             const StovikContext* ctx,
                             const std::vector<Option>& options);

// A signed address; sends nothing. Empty on a refused bucket or key, and
// for a configuration without credentials. `expireInSeconds` 0: the
// configured validity; an empty method: GET.
std::string GeneratePresignedUrlInternal(
    const nimbra::NimbraClientConfiguration& conf, const auth::Signer& signer,
    const std::string& bucket, const std::string& object, int expireInSeconds,
    const std::map<std::string, std::string>* headers,
    const std::string& method, const std::map<std::string, std::string>* params,
    bool pathStyle);

}  // namespace cloudsdk::services::stovik::api
