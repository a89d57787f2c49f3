/*
 * Builds and sends the bucket-level and account-level requests of the storage service and turns
 * the answers into result types. An operation sets the method and URI, adds parameters or a JSON
 * body, applies the caller's options, exchanges the request and then decodes or closes the
 * response. Small helpers carry the shared steps, and the two object listings are one function
 * with a flag. The JSON readers leave a field at its default when its key is absent or null, and
 * the integer, bool and list readers throw on a wrong type. The share link operation goes to an
 * endpoint of its own and sends the request itself.
 */
#include "cloudsdk/services/stovik/api/bucket.h"

#include <fmt/format.h>

#include "base/endpoint.h"
#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/nimbra/json.h"
#include "cloudsdk/services/stovik/api/operation.h"

namespace cloudsdk::services::stovik::api {

using OJ = base::OrderedJson;

namespace {

// The bucket is recorded twice, in the URI path and in BucketName. Keep the two in step if either
// changes.
void StartBucket(StovikRequest& req, std::string_view method,
                 const std::string& bucket) {
  req.SetMethod(std::string(method));
  req.SetUri("/" + bucket);
  req.BucketName = bucket;
}

// For requests that concern the account rather than one bucket: the path is the root and
// BucketName stays unset.
void StartService(StovikRequest& req, std::string_view method) {
  req.SetMethod(std::string(method));
  req.SetUri("/");
}

// Returns a copy, so the caller's context is not changed by the request and a null pointer means
// the default context.
StovikContext Ctx(const StovikContext* given) {
  return given ? *given : DefaultStovikContext();
}

// Encoding and body creation both finish before AttachBody runs, so if either fails the request is
// left as it was.
base::Status AttachJson(StovikRequest& req, const OJ& j) {
  TRY(std::string text, nimbra::Marshal(j));
  TRY(auto body, nimbra::NewBodyFromBytes(std::move(text)));
  AttachBody(req, std::move(body));
  return {};
}

// Options, send and status; the body is left for the caller.
base::Status Run(nimbra::Client& cli, StovikRequest& req, StovikResponse& resp,
                 const StovikContext& ctx, const std::vector<Option>& options) {
  // Options run after the caller has filled in the request, so they act on its final method,
  // parameters and body. If one fails, nothing is sent.
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  return Exchange(cli, req, resp, ctx);
}

// Run, then close the body: the operations that read only the status.
base::Status RunPlain(nimbra::Client& cli, StovikRequest& req,
                      const StovikContext& ctx,
                      const std::vector<Option>& options) {
  StovikResponse resp;
  // Declared after resp so that it is destroyed first, while the response it refers to still
  // exists. It closes the body on the error path as well.
  BodyCloser closer{resp};
  return Run(cli, req, resp, ctx, options);
}

// Serves both listings. The version id, latest flag and delete marker keep their defaults when an
// entry does not have them.
ObjectSummaryType SummaryFromJson(const base::Json& j) {
  ObjectSummaryType s;
  ReadText(j, "key", s.Key);
  ReadText(j, "lastModified", s.LastModified);
  ReadText(j, "eTag", s.ETag);
  ReadInt(j, "size", s.Size);
  ReadText(j, "storageClass", s.StorageClass);
  // A missing or null owner leaves Owner untouched instead of building an empty one.
  if (const base::Json* o = FindKey(j, "owner"); o && !o->is_null())
    s.Owner = OwnerFromJson(*o);
  ReadText(j, "versionId", s.VersionId);
  ReadBool(j, "isLatest", s.IsLatest);
  ReadBool(j, "deleteMarker", s.DeleteMarker);
  return s;
}

// Shared by ListObjects and ListObjectsVersions; versions selects the second.
base::Result<ListObjectsResult> List(nimbra::Client& cli,
                                     const std::string& bucket,
                                     const ListObjectsArgs* args,
                                     const StovikContext* given,
                                     const std::vector<Option>& options,
                                     bool versions) {
  StovikRequest req;
  StovikResponse resp;
  StartBucket(req, "GET", bucket);
  // The parameter has no value: its presence alone asks for versions.
  if (versions) req.SetParam("versions", "");
  if (args) {
    if (!args->Delimiter.empty()) req.SetParam("delimiter", args->Delimiter);
    if (!args->Marker.empty()) req.SetParam("marker", args->Marker);
    if (!args->Prefix.empty()) req.SetParam("prefix", args->Prefix);
    if (args->MaxKeys != 0)
      req.SetParam("maxKeys", std::to_string(args->MaxKeys));
    // A version marker given to the plain listing is ignored rather than sent.
    if (versions && !args->VersionIdMarker.empty())
      req.SetParam("versionIdMarker", args->VersionIdMarker);
  }
  // Completes the check above so that maxKeys is set exactly once. Null args or a MaxKeys of 0
  // send 1000, and a MaxKeys of 50 sends 50.
  if (!args || args->MaxKeys == 0) req.SetParam("maxKeys", "1000");
  StovikContext ctx = Ctx(given);
  // In place before the exchange, so an early return from Run or from decoding still closes the
  // body.
  BodyCloser closer{resp};
  TRY_STATUS(Run(cli, req, resp, ctx, options));
  ListObjectsResult r;
  TRY_STATUS(DecodeBody(resp, [&](const base::Json& j) {
    ReadText(j, "name", r.Name);
    ReadText(j, "prefix", r.Prefix);
    ReadText(j, "delimiter", r.Delimiter);
    ReadText(j, "marker", r.Marker);
    ReadText(j, "nextMarker", r.NextMarker);
    ReadText(j, "nextVersionidMarker", r.NextVersionidMarker);
    ReadInt(j, "maxKeys", r.MaxKeys);
    ReadBool(j, "isTruncated", r.IsTruncated);
    // Absent or null contents give an empty list, not an error. Entries keep the order in which
    // the service sent them.
    if (const base::Json* c = FindKey(j, "contents"); c && !c->is_null()) {
      for (const auto& e : *c) r.Contents.push_back(SummaryFromJson(e));
    }
    r.CommonPrefixes = PrefixesFromJson(j, "commonPrefixes");
  }));
  return r;
}

}  // namespace

// --- JSON ---

base::OrderedJson ToJson(const PutBucketArgs& a) {
  // Starts as an object so that the result is never null. The multi-AZ flag is always written and
  // the others only when set, so default arguments with the flag off give {"enableMultiAz":false}.
  // TagList is not written here because PutBucket sends it as a header.
  OJ j = OJ::object();
  j["enableMultiAz"] = a.EnableMultiAz;
  if (!a.QzvLocation.empty()) j["qzvLocation"] = a.QzvLocation;
  if (a.EnableDedicated) j["enableDedicated"] = true;
  return j;
}

base::OrderedJson ToJson(const StovikShareLinkArgs& a) {
  // A list of key and value pairs becomes an object, and the ordered type keeps the keys in this
  // order. Every field is written, even a blank share code.
  return OJ{{"bucket", a.Bucket},
            {"endpoint", a.Endpoint},
            {"prefix", a.Prefix},
            {"shareCode", a.ShareCode},
            {"durationSeconds", a.DurationSeconds}};
}

base::OrderedJson ToJson(const StovikShareResBody& a) {
  return OJ{{"shareUrl", a.ShareUrl},
            {"linkExpireTime", a.LinkExpireTime},
            {"shareCode", a.ShareCode}};
}

base::OrderedJson ToJson(const UserQuotaArgs& a) {
  return OJ{{"maxBucketCount", a.MaxBucketCount},
            {"maxCapacityMegaBytes", a.MaxCapacityMegaBytes}};
}

// The existing value of out acts as the default, so callers must initialise it. Text such as "7"
// and fractions such as 7.5 are rejected with an exception, which is why these readers are called
// inside DecodeBody.
void ReadInt(const base::Json& j, std::string_view key, int64_t& out) {
  const base::Json* v = FindKey(j, key);
  if (!v || v->is_null()) return;
  if (!v->is_number_integer())
    throw std::runtime_error(
        fmt::format("json: \"{}\" is not an integer", key));
  out = v->get<int64_t>();
}

void ReadInt(const base::Json& j, std::string_view key, int& out) {
  // Seeded with the current value so that an absent or null key writes back what was already
  // there.
  int64_t v = out;
  ReadInt(j, key, v);
  out = int(v);
}

void ReadBool(const base::Json& j, std::string_view key, bool& out) {
  const base::Json* v = FindKey(j, key);
  if (!v || v->is_null()) return;
  // Strict on type: the number 1 and the text "true" are both refused.
  if (!v->is_boolean())
    throw std::runtime_error(fmt::format("json: \"{}\" is not a bool", key));
  out = v->get<bool>();
}

OwnerType OwnerFromJson(const base::Json& j) {
  OwnerType o;
  ReadText(j, "id", o.Id);
  ReadText(j, "displayName", o.DisplayName);
  return o;
}

std::vector<PrefixType> PrefixesFromJson(const base::Json& j,
                                         std::string_view key) {
  std::vector<PrefixType> out;
  const base::Json* v = FindKey(j, key);
  if (!v || v->is_null()) return out;
  // Checked before the loop because iterating over a JSON object would walk its values and accept
  // the wrong shape.
  if (!v->is_array())
    throw std::runtime_error(fmt::format("json: \"{}\" is not a list", key));
  for (const auto& e : *v) {
    PrefixType p;
    ReadText(e, "prefix", p.Prefix);
    out.push_back(std::move(p));
  }
  return out;
}

// Resolves where share link requests go, separately from the client's configured endpoint. A
// failure here reaches the caller before anything is sent.
base::Result<std::string> ShareLinkEndpoint() {
  TRY(base::Origin o,
      base::OutsideEndpoint("STOVIK_SHARE", CLOUDSDK_STOVIK_SHARE_ENDPOINT));
  return o.origin;
}

// --- Operations ---

base::Result<ListBucketsResult> ListBuckets(
    nimbra::Client& cli, const StovikContext* given,
    const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StartService(req, "GET");
  StovikContext ctx = Ctx(given);
  BodyCloser closer{resp};
  TRY_STATUS(Run(cli, req, resp, ctx, options));
  ListBucketsResult r;
  TRY_STATUS(DecodeBody(resp, [&](const base::Json& j) {
    if (const base::Json* o = FindKey(j, "owner"); o && !o->is_null())
      r.Owner = OwnerFromJson(*o);
    // An account without buckets may answer with null or without the key, and both give an empty
    // list.
    if (const base::Json* b = FindKey(j, "buckets"); b && !b->is_null()) {
      for (const auto& e : *b) {
        BucketSummaryType s;
        ReadText(e, "name", s.Name);
        ReadText(e, "location", s.Location);
        ReadText(e, "creationDate", s.CreationDate);
        ReadText(e, "qzvLocation", s.QzvLocation);
        ReadBool(e, "enableDedicated", s.EnableDedicated);
        ReadBool(e, "enableMultiAz", s.EnableMultiAz);
        r.Buckets.push_back(std::move(s));
      }
    }
  }));
  return r;
}

base::Result<ListObjectsResult> ListObjects(
    nimbra::Client& cli, const std::string& bucket, const ListObjectsArgs* args,
    const StovikContext* ctx, const std::vector<Option>& options) {
  return List(cli, bucket, args, ctx, options, false);
}

base::Result<ListObjectsResult> ListObjectsVersions(
    nimbra::Client& cli, const std::string& bucket, const ListObjectsArgs* args,
    const StovikContext* ctx, const std::vector<Option>& options) {
  return List(cli, bucket, args, ctx, options, true);
}

// Returns the response together with an optional error, so that a caller can look at the status
// even when the request failed.
HeadBucketOutcome HeadBucket(nimbra::Client& cli, const std::string& bucket,
                             const StovikContext* given,
                             const std::vector<Option>& options) {
  StovikRequest req;
  // Shared ownership lets the response outlive this function inside the outcome.
  auto resp = std::make_shared<StovikResponse>();
  StartBucket(req, "HEAD", bucket);
  StovikContext ctx = Ctx(given);
  // Nothing has been sent at this point, so the outcome holds an error and no response.
  if (auto st = ApplyOptions(req, options, kOptionsFailed); !st)
    return {nullptr, st.error()};
  auto st = Exchange(cli, req, *resp, ctx);
  // Closed before the status is examined, so both returns below hand out a response whose body is
  // already closed.
  CloseBody(*resp);
  if (!st) return {resp, st.error()};
  return {resp, std::nullopt};
}

base::Result<std::string> PutBucket(nimbra::Client& cli,
                                    const std::string& bucket,
                                    const PutBucketArgs* args,
                                    const StovikContext* given,
                                    const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StartBucket(req, "PUT", bucket);
  // Null args send neither a body nor a tag header. This differs from PutUserQuota, where null
  // args send a JSON null.
  if (args) {
    if (!args->TagList.empty())
      req.SetHeader("x-nimbra-tag-list", args->TagList);
    TRY_STATUS(AttachJson(req, ToJson(*args)));
  }
  StovikContext ctx = Ctx(given);
  BodyCloser closer{resp};
  TRY_STATUS(Run(cli, req, resp, ctx, options));
  // The result is taken from a header, so the body is not decoded.
  return resp.Header("Location");
}

base::Status DeleteBucket(nimbra::Client& cli, const std::string& bucket,
                          const StovikContext* given,
                          const std::vector<Option>& options) {
  StovikRequest req;
  StartBucket(req, "DELETE", bucket);
  // The temporary context lives until the call ends, so passing it by reference is enough.
  return RunPlain(cli, req, Ctx(given), options);
}

base::Result<std::string> GetBucketLocation(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* given,
    const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StartBucket(req, "GET", bucket);
  // Without this parameter the request would be a plain GET on the bucket, which is the object
  // listing.
  req.SetParam("location", "");
  StovikContext ctx = Ctx(given);
  BodyCloser closer{resp};
  TRY_STATUS(Run(cli, req, resp, ctx, options));
  LocationType loc;
  TRY_STATUS(DecodeBody(resp, [&](const base::Json& j) {
    ReadText(j, "locationConstraint", loc.LocationConstraint);
  }));
  return loc.LocationConstraint;
}

base::Result<std::string> GetStovikShareLink(
    nimbra::Client& cli, const std::string& bucket, const std::string& prefix,
    const std::string& shareCode, int64_t duration, const StovikContext* given,
    const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  req.SetUri("/");
  req.SetMethod("POST");
  req.SetParam("action", "");
  StovikContext ctx = Ctx(given);
  // Set by hand because this operation does not go through Run and Exchange.
  if (ctx.Ctx) req.SetContext(*ctx.Ctx);
  // An empty code is allowed, and otherwise exactly six bytes are needed, as size() counts bytes
  // and not characters. Both argument checks come before the endpoint lookup, so bad input costs
  // no request.
  if (!shareCode.empty() && shareCode.size() != 6)
    return base::Fail("shareCode length must be 0 or 6");
  // Seconds, with both ends included: 60 and 64800 (18 times 3600) pass, 59 and 64801 fail.
  if (duration < 60 || duration > 64800)
    return base::Fail("duration must between 1 minute and 18 hours");
  TRY(std::string endpoint, ShareLinkEndpoint());
  // Two endpoints are involved. The request goes to the share endpoint, while the client's own
  // endpoint goes into the body to say where the bucket is.
  req.SetEndpoint(endpoint);
  StovikShareLinkArgs args{bucket, cli.GetNimbraClientConfig().Endpoint, prefix,
                           shareCode, duration};
  TRY_STATUS(AttachJson(req, ToJson(args)));
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  BodyCloser closer{resp};
  TRY_STATUS(cli.SendRequest(&req, &resp));
  // Errors are checked here because SendRequest is called directly. A status of 400 or more with a
  // service error is returned as that error.
  if (resp.StatusCode() > 399 && resp.ServiceError())
    return base::Fail(resp.ServiceError()->AsError());
  StovikShareResBody out;
  TRY_STATUS(DecodeBody(resp, [&](const base::Json& j) {
    ReadText(j, "shareUrl", out.ShareUrl);
    ReadInt(j, "linkExpireTime", out.LinkExpireTime);
    ReadText(j, "shareCode", out.ShareCode);
  }));
  // The answer is decoded and encoded again, so the caller gets JSON with just these three keys in
  // a fixed order, whatever else the service sent.
  return nimbra::Marshal(ToJson(out));
}

base::Status PutUserQuota(nimbra::Client& cli, const UserQuotaArgs* args,
                          const StovikContext* given,
                          const std::vector<Option>& options) {
  StovikRequest req;
  StartService(req, "PUT");
  req.SetParam("userQuota", "");
  // Null args become the JSON value null, so a body is attached in either case.
  TRY_STATUS(AttachJson(req, args ? ToJson(*args) : OJ(nullptr)));
  return RunPlain(cli, req, Ctx(given), options);
}

base::Result<UserQuotaArgs> GetUserQuota(nimbra::Client& cli,
                                         const StovikContext* given,
                                         const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StartService(req, "GET");
  // The same parameter marks the read, write and delete of the quota; the method tells them apart.
  req.SetParam("userQuota", "");
  StovikContext ctx = Ctx(given);
  BodyCloser closer{resp};
  TRY_STATUS(Run(cli, req, resp, ctx, options));
  UserQuotaArgs q;
  TRY_STATUS(DecodeBody(resp, [&](const base::Json& j) {
    // A limit missing from the answer keeps the default of UserQuotaArgs, so it cannot be told
    // apart from one sent with that value.
    ReadInt(j, "maxBucketCount", q.MaxBucketCount);
    ReadInt(j, "maxCapacityMegaBytes", q.MaxCapacityMegaBytes);
  }));
  return q;
}

base::Status DeleteUserQuota(nimbra::Client& cli, const StovikContext* given,
                             const std::vector<Option>& options) {
  StovikRequest req;
  StartService(req, "DELETE");
  req.SetParam("userQuota", "");
  // Only success or failure is reported, and any answer body is closed unread.
  return RunPlain(cli, req, Ctx(given), options);
}

}  // namespace cloudsdk::services::stovik::api
