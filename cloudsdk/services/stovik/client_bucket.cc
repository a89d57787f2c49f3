// The client's bucket, bucket-setting and account methods.
#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/services/stovik/client.h"

namespace cloudsdk::services::stovik {

namespace {

// Reads the HTTP status out of an error. The cast yields null when the error isn't a service
// error, for example when no reply came back, and the function then returns 0. As 0 is no real
// HTTP status, it can't match the 403 and 404 checks in DoesBucketExist and IsNsBucket.
int ServiceStatus(const base::Error& err) {
  auto* s = err.As<nimbra::NimbraServiceError>();
  return s ? s->StatusCode : 0;
}

}  // namespace

// Forwards to the context form with nullopt, meaning that the caller supplied no context.
// Behaviour added to ListBucketsWithContext therefore reaches this form as well.
base::Result<api::ListBucketsResult> Client::ListBuckets(
    const std::vector<Option>& options) {
  return ListBucketsWithContext(std::nullopt, options);
}

base::Result<api::ListBucketsResult> Client::ListBucketsWithContext(
    std::optional<base::Context> ctx, const std::vector<Option>& options) {
  // CallContext can fail, and TRY then returns that failure before the list call is made. The call
  // object is a local built anew for each request, so nothing set on it carries over to the next
  // one. The context is moved in because it isn't needed here again.
  TRY(StovikContext call, CallContext(std::move(ctx), options));
  return api::ListBuckets(*this, &call, options);
}

base::Result<api::ListObjectsResult> Client::ListObjects(
    const std::string& bucket, const api::ListObjectsArgs* args,
    const std::vector<Option>& options) {
  return ListObjectsWithContext(std::nullopt, bucket, args, options);
}

// Takes the listing arguments by pointer and hands them on unchecked, so a null or badly filled
// args reaches api::ListObjects as it is. The pointer is borrowed: the caller keeps ownership and
// must keep the object alive until this returns.
base::Result<api::ListObjectsResult> Client::ListObjectsWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const api::ListObjectsArgs* args, const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::move(ctx), options));
  return api::ListObjects(*this, bucket, args, &call, options);
}

// Uses the same argument and result types as ListObjects but a different api call. It takes no
// context, so CallContext is given nullopt directly instead of going through a second method.
base::Result<api::ListObjectsResult> Client::ListObjectVersions(
    const std::string& bucket, const api::ListObjectsArgs* args,
    const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::nullopt, options));
  return api::ListObjectsVersions(*this, bucket, args, &call, options);
}

// Packs loose values into a ListObjectsArgs and goes through ListObjects, so options are checked
// on that path too. Marker comes before delimiter and both are strings, so swapping them still
// compiles. For example, ("b", "logs/", 100, "logs/a", "/", options) gives Prefix "logs/", MaxKeys
// 100, Marker "logs/a" and Delimiter "/".
base::Result<api::ListObjectsResult> Client::SimpleListObjects(
    const std::string& bucket, const std::string& prefix, int64_t maxKeys,
    const std::string& marker, const std::string& delimiter,
    const std::vector<Option>& options) {
  // Fields not assigned below keep the defaults of ListObjectsArgs. The object lives on this stack
  // frame, which is enough because ListObjects has returned its result by value before the frame
  // ends.
  api::ListObjectsArgs args;
  args.Delimiter = delimiter;
  args.Marker = marker;
  args.MaxKeys = maxKeys;
  args.Prefix = prefix;
  return ListObjects(bucket, &args, options);
}

base::Status Client::HeadBucket(const std::string& bucket,
                                const std::vector<Option>& options) {
  return HeadBucketWithContext(std::nullopt, bucket, options);
}

// Reduces the head call to success or failure. The api function returns a struct holding an
// optional Error next to the Response rather than a Result, so the error has to be unpacked by
// hand here. Callers who need response headers can't get them through this method.
base::Status Client::HeadBucketWithContext(std::optional<base::Context> ctx,
                                           const std::string& bucket,
                                           const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::move(ctx), options));
  auto out = api::HeadBucket(*this, bucket, &call, options);
  // Without this check a failed head request would fall through to the empty status below, which
  // means success.
  if (out.Error) return base::Fail(*out.Error);
  return {};
}

// Turns a head request into yes, no or error. The Result wrapper matters: a caller must look at
// the error before the bool, because a failed lookup says nothing about whether the bucket exists.
base::Result<bool> Client::DoesBucketExist(const std::string& bucket,
                                           const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::nullopt, options));
  auto out = api::HeadBucket(*this, bucket, &call, options);
  if (!out.Error) return true;
  // Only an error that carries a status can be read as an answer. A 404 gives false and a 403
  // gives true, while a 500, or a failure with no service reply (status 0), goes to default and is
  // returned as an error.
  switch (ServiceStatus(*out.Error)) {
    // Forbidden means the service refused this caller, not that the name is free. The bucket is
    // counted as existing even though the caller may have no access to it, so true is no promise
    // that later calls will succeed.
    case 403:
      return true;
    case 404:
      return false;
    default:
      return base::Fail(*out.Error);
  }
}

// Tells from a response header whether the bucket is of the namespace type. The plain bool leaves
// no room for an error, so false covers both another bucket type and a lookup that failed. Use
// DoesBucketExist first where that difference matters.
bool Client::IsNsBucket(const std::string& bucket,
                        const std::vector<Option>& options) {
  // Built directly rather than through CallContext, whose failure would need a Result or Status
  // return type to travel in. The options are applied to this object in the next step, so it must
  // be created first.
  StovikContext call = NewStovikContext();
  // A failed option step is ignored; what it set before failing stays.
  (void)api::HandleStovikClientOptions(*core_, call, options);
  auto out = api::HeadBucket(*this, bucket, &call, options);
  // A 403 is let through because a refused request can still have a response whose headers name
  // the bucket type. Other errors end here: a 404 gives false, and so does a failure without a
  // service status, since 0 differs from 403.
  if (out.Error && ServiceStatus(*out.Error) != 403) return false;
  // The Response test must stay on the left of the &&, since it keeps Header from being called
  // when there is no response. A 403 whose header says "namespace" gives true; a 403 without that
  // header gives false.
  return out.Response &&
         out.Response->Header("x-nimbra-bucket-type") == "namespace";
}

// Creates a bucket without extra arguments by passing a null args pointer, so null has to remain
// an accepted value further down the PutBucketWithArgs path.
base::Result<std::string> Client::PutBucket(
    const std::string& bucket, const std::vector<Option>& options) {
  return PutBucketWithArgs(bucket, nullptr, options);
}

base::Result<std::string> Client::PutBucketWithArgs(
    const std::string& bucket, const api::PutBucketArgs* args,
    const std::vector<Option>& options) {
  // Options are checked before the request, so an option that fails leaves the service untouched
  // and no bucket is created.
  TRY(StovikContext call, CallContext(std::nullopt, options));
  return api::PutBucket(*this, bucket, args, &call, options);
}

base::Result<std::string> Client::GetBucketLocation(
    const std::string& bucket, const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::nullopt, options));
  return api::GetBucketLocation(*this, bucket, &call, options);
}

// Reports an option failure and a failed delete through the same Status, so the caller can't tell
// from the return type alone whether a request was sent.
base::Status Client::DeleteBucket(const std::string& bucket,
                                  const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::nullopt, options));
  return api::DeleteBucket(*this, bucket, &call, options);
}

// Starts from a plain new context and leaves the options to the api function, unlike the bucket
// calls above that run CallContext first. Prefix and shareCode are neighbouring strings, so a
// swapped pair compiles. The duration is passed on with no range check here.
base::Result<std::string> Client::StovikShareLinkGet(
    const std::string& bucket, const std::string& prefix,
    const std::string& shareCode, int64_t duration,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetStovikShareLink(*this, bucket, prefix, shareCode, duration,
                                 &call, options);
}

// The quota methods from here to DeleteUserQuota take no bucket, because they act on the account
// the client is set up for. The args pointer is borrowed for the length of the call and isn't
// checked for null here.
base::Status Client::PutUserQuota(const api::UserQuotaArgs* args,
                                  const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutUserQuota(*this, args, &call, options);
}

// Returns the same type that PutUserQuota accepts, so a caller can read the quota, change a field
// and pass the address of the result back.
base::Result<api::UserQuotaArgs> Client::GetUserQuota(
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetUserQuota(*this, &call, options);
}

base::Status Client::DeleteUserQuota(const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteUserQuota(*this, &call, options);
}

namespace {

using BodyPtr = std::shared_ptr<nimbra::Body>;

// The compact JSON of a record as a plain body (with its Content-MD5).
template <typename T>
base::Result<BodyPtr> StructBody(const T& record) {
  // Marshalling can fail, and that failure is returned before a body is made. The JSON string is
  // then moved into the body, which avoids copying it. Since the outcome is a Result, the
  // FromStruct methods can either unwrap it with TRY or hand it on whole, as the ACL form does.
  TRY(std::string json, api::MarshalRecord(&record));
  return nimbra::NewBodyFromBytes(std::move(json));
}

}  // namespace

// --- Access control: the option-checking form, after the body ---

base::Status Client::PutBucketAclWith(const std::string& bucket,
                                      const std::string& canned,
                                      base::Result<BodyPtr> body,
                                      const std::vector<Option>& options) {
  // Body comes in as a Result so that the wrappers below can pass the outcome of building it
  // without checking it themselves. It is unwrapped before the options are looked at, so if both
  // are bad the caller sees the body's error. Reversing these two steps would change which error
  // is reported.
  TRY(BodyPtr b, std::move(body));
  TRY(StovikContext call, CallContext(std::nullopt, options));
  return api::PutBucketAcl(*this, bucket, canned, std::move(b), &call, options);
}

// The ready-made body converts into a successful Result, and the empty canned name marks that the
// rules come from the body. BodyPtr is a shared pointer, so a caller who keeps a copy still shares
// the same Body object with this request.
base::Status Client::PutBucketAcl(const std::string& bucket, BodyPtr aclBody,
                                  const std::vector<Option>& options) {
  return PutBucketAclWith(bucket, "", std::move(aclBody), options);
}
// The reverse of the body forms: the canned name is set and the body pointer is null. A null
// pointer inside a successful Result is not an error, so it passes the TRY in PutBucketAclWith and
// reaches the api call as null. Code on that path must accept a null body.
base::Status Client::PutBucketAclFromCanned(
    const std::string& bucket, const std::string& cannedAcl,
    const std::vector<Option>& options) {
  return PutBucketAclWith(bucket, cannedAcl, BodyPtr(), options);
}
base::Status Client::PutBucketAclFromFile(const std::string& bucket,
                                          const std::string& aclFile,
                                          const std::vector<Option>& options) {
  // A file that can't be turned into a body isn't reported on this line. The failed Result travels
  // into PutBucketAclWith, which returns it before a request is made.
  return PutBucketAclWith(bucket, "", nimbra::NewBodyFromFile(aclFile),
                          options);
}
base::Status Client::PutBucketAclFromString(
    const std::string& bucket, std::string aclJson,
    const std::vector<Option>& options) {
  return PutBucketAclWith(
      bucket, "", nimbra::NewBodyFromString(std::move(aclJson)), options);
}
// The record goes through StructBody to JSON and then follows the same path as a string or file.
// The struct itself is only read, so the caller can use it again.
base::Status Client::PutBucketAclFromStruct(
    const std::string& bucket, const api::PutBucketAclArgs& args,
    const std::vector<Option>& options) {
  return PutBucketAclWith(bucket, "", StructBody(args), options);
}
base::Result<api::GetBucketAclResult> Client::GetBucketAcl(
    const std::string& bucket, const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::nullopt, options));
  return api::GetBucketAcl(*this, bucket, &call, options);
}

// --- The other settings: the pass-through form ---

base::Status Client::PutBucketLogging(const std::string& bucket, BodyPtr body,
                                      const std::vector<Option>& options) {
  // In this form the options aren't evaluated here: the context is new and the options go to the
  // api function unchanged. A method moved to CallContext would start returning option errors
  // before its api call, which callers could notice.
  StovikContext call = NewStovikContext();
  return api::PutBucketLogging(*this, bucket, std::move(body), &call, options);
}
// Takes the JSON by value and moves it on, so a caller with a temporary or a moved string pays for
// no copy. The text isn't parsed or validated in this method.
base::Status Client::PutBucketLoggingFromString(
    const std::string& bucket, std::string json,
    const std::vector<Option>& options) {
  TRY(BodyPtr body, nimbra::NewBodyFromString(std::move(json)));
  return PutBucketLogging(bucket, std::move(body), options);
}
base::Status Client::PutBucketLoggingFromStruct(
    const std::string& bucket, const api::PutBucketLoggingArgs& args,
    const std::vector<Option>& options) {
  // The body must be unwrapped here because PutBucketLogging takes a plain pointer, not a Result
  // as PutBucketAclWith does. If marshalling fails, the method returns at this point and the
  // bucket's present setting is left alone.
  TRY(BodyPtr body, StructBody(args));
  return PutBucketLogging(bucket, std::move(body), options);
}
base::Result<api::GetBucketLoggingResult> Client::GetBucketLogging(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketLogging(*this, bucket, &call, options);
}
base::Status Client::DeleteBucketLogging(const std::string& bucket,
                                         const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteBucketLogging(*this, bucket, &call, options);
}

// Takes over the caller's pointer and moves it into the request. Callers who hold the rules as
// text should use the FromString form, which builds the body and ends up here.
base::Status Client::PutBucketLifecycle(const std::string& bucket, BodyPtr body,
                                        const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutBucketLifecycle(*this, bucket, std::move(body), &call,
                                 options);
}
base::Status Client::PutBucketLifecycleFromString(
    const std::string& bucket, std::string json,
    const std::vector<Option>& options) {
  TRY(BodyPtr body, nimbra::NewBodyFromString(std::move(json)));
  return PutBucketLifecycle(bucket, std::move(body), options);
}
base::Result<api::GetBucketLifecycleResult> Client::GetBucketLifecycle(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketLifecycle(*this, bucket, &call, options);
}
base::Status Client::DeleteBucketLifecycle(const std::string& bucket,
                                           const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteBucketLifecycle(*this, bucket, &call, options);
}

// The storage class is a free string, not an enum, and isn't compared with a list of known names
// here. A misspelled value is therefore passed to the api function like a valid one.
base::Status Client::PutBucketStorageclass(const std::string& bucket,
                                           const std::string& storageClass,
                                           const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutBucketStorageclass(*this, bucket, storageClass, &call,
                                    options);
}
base::Result<std::string> Client::GetBucketStorageclass(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketStorageclass(*this, bucket, &call, options);
}

// A replication setting is addressed by bucket and ruleId together. The id travels beside the body
// rather than being read out of it in this method, so the caller has to keep the two consistent
// when the JSON also names a rule.
base::Status Client::PutBucketReplication(const std::string& bucket,
                                          BodyPtr body,
                                          const std::string& ruleId,
                                          const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutBucketReplication(*this, bucket, std::move(body), ruleId,
                                   &call, options);
}
base::Status Client::PutBucketReplicationFromFile(
    const std::string& bucket, const std::string& fileName,
    const std::string& ruleId, const std::vector<Option>& options) {
  TRY(BodyPtr body, nimbra::NewBodyFromFile(fileName));
  return PutBucketReplication(bucket, std::move(body), ruleId, options);
}
// The JSON and ruleId are both strings and sit next to each other, so swapping them compiles and
// would send the id as the body. The FromFile form has the same trap with its file name.
base::Status Client::PutBucketReplicationFromString(
    const std::string& bucket, std::string json, const std::string& ruleId,
    const std::vector<Option>& options) {
  TRY(BodyPtr body, nimbra::NewBodyFromString(std::move(json)));
  return PutBucketReplication(bucket, std::move(body), ruleId, options);
}
base::Status Client::PutBucketReplicationFromStruct(
    const std::string& bucket, const api::PutBucketReplicationArgs& args,
    const std::string& ruleId, const std::vector<Option>& options) {
  TRY(BodyPtr body, StructBody(args));
  return PutBucketReplication(bucket, std::move(body), ruleId, options);
}
base::Result<api::GetBucketReplicationResult> Client::GetBucketReplication(
    const std::string& bucket, const std::string& ruleId,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketReplication(*this, bucket, ruleId, &call, options);
}
// Needs no ruleId, unlike the get, progress and delete calls around it, so it's the one to use
// when the ids aren't known yet.
base::Result<api::ListBucketReplicationResult> Client::ListBucketReplication(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::ListBucketReplication(*this, bucket, &call, options);
}
base::Result<api::GetBucketReplicationProgressResult>
Client::GetBucketReplicationProgress(const std::string& bucket,
                                     const std::string& ruleId,
                                     const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketReplicationProgress(*this, bucket, ruleId, &call,
                                           options);
}
base::Status Client::DeleteBucketReplication(
    const std::string& bucket, const std::string& ruleId,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteBucketReplication(*this, bucket, ruleId, &call, options);
}

// Sends the algorithm name as given, without checking it here. GetBucketEncryption also returns a
// bare string rather than a record.
base::Status Client::PutBucketEncryption(const std::string& bucket,
                                         const std::string& algorithm,
                                         const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutBucketEncryption(*this, bucket, algorithm, &call, options);
}
base::Result<std::string> Client::GetBucketEncryption(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketEncryption(*this, bucket, &call, options);
}
base::Status Client::DeleteBucketEncryption(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteBucketEncryption(*this, bucket, &call, options);
}

base::Status Client::PutBucketStaticWebsite(
    const std::string& bucket, BodyPtr body,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutBucketStaticWebsite(*this, bucket, std::move(body), &call,
                                     options);
}
base::Status Client::PutBucketStaticWebsiteFromString(
    const std::string& bucket, std::string json,
    const std::vector<Option>& options) {
  TRY(BodyPtr body, nimbra::NewBodyFromString(std::move(json)));
  return PutBucketStaticWebsite(bucket, std::move(body), options);
}
base::Status Client::PutBucketStaticWebsiteFromStruct(
    const std::string& bucket, const api::PutBucketStaticWebsiteArgs& args,
    const std::vector<Option>& options) {
  TRY(BodyPtr body, StructBody(args));
  return PutBucketStaticWebsite(bucket, std::move(body), options);
}
// Shortcut for a site with an index page and a not-found page. With "index.html" and "404.html",
// it fills the struct, StructBody turns that into JSON, and PutBucketStaticWebsite sends the
// resulting body.
base::Status Client::SimplePutBucketStaticWebsite(
    const std::string& bucket, const std::string& index,
    const std::string& notFound, const std::vector<Option>& options) {
  // The struct is filled by position, so this relies on its first two fields being the index page
  // and then the not-found page. Reordering the fields in the struct would swap the pages without
  // a compile error.
  return PutBucketStaticWebsiteFromStruct(
      bucket, api::PutBucketStaticWebsiteArgs{index, notFound}, options);
}
base::Result<api::GetBucketStaticWebsiteResult> Client::GetBucketStaticWebsite(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketStaticWebsite(*this, bucket, &call, options);
}
base::Status Client::DeleteBucketStaticWebsite(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteBucketStaticWebsite(*this, bucket, &call, options);
}

base::Status Client::PutBucketCors(const std::string& bucket, BodyPtr body,
                                   const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutBucketCors(*this, bucket, std::move(body), &call, options);
}
// Opens the file before anything is sent, so a path that can't be used gives an error and leaves
// the CORS rules on the bucket unchanged.
base::Status Client::PutBucketCorsFromFile(const std::string& bucket,
                                           const std::string& fileName,
                                           const std::vector<Option>& options) {
  TRY(BodyPtr body, nimbra::NewBodyFromFile(fileName));
  return PutBucketCors(bucket, std::move(body), options);
}
base::Status Client::PutBucketCorsFromString(
    const std::string& bucket, std::string json,
    const std::vector<Option>& options) {
  TRY(BodyPtr body, nimbra::NewBodyFromString(std::move(json)));
  return PutBucketCors(bucket, std::move(body), options);
}
base::Status Client::PutBucketCorsFromStruct(
    const std::string& bucket, const api::PutBucketCorsArgs& args,
    const std::vector<Option>& options) {
  TRY(BodyPtr body, StructBody(args));
  return PutBucketCors(bucket, std::move(body), options);
}
base::Result<api::GetBucketCorsResult> Client::GetBucketCors(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketCors(*this, bucket, &call, options);
}
base::Status Client::DeleteBucketCors(const std::string& bucket,
                                      const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteBucketCors(*this, bucket, &call, options);
}

// Has no options parameter, so per-call settings can't be given here, although the matching get
// and delete accept them. The api function also takes the context before the bucket, an order that
// differs from its neighbours.
base::Status Client::PutBucketCopyrightProtection(
    const std::string& bucket, const std::vector<std::string>& resources) {
  StovikContext call = NewStovikContext();
  return api::PutBucketCopyrightProtection(*this, &call, bucket, resources);
}
base::Result<std::vector<std::string>> Client::GetBucketCopyrightProtection(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketCopyrightProtection(*this, bucket, &call, options);
}
base::Status Client::DeleteBucketCopyrightProtection(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteBucketCopyrightProtection(*this, bucket, &call, options);
}

// The request record is taken by value and moved on. Callers can pass a temporary cheaply, while a
// named variable is copied and stays usable afterwards.
base::Status Client::PutBucketTrash(const std::string& bucket,
                                    api::PutBucketTrashReq trash,
                                    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutBucketTrash(*this, bucket, std::move(trash), &call, options);
}
base::Result<api::GetBucketTrashResult> Client::GetBucketTrash(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketTrash(*this, bucket, &call, options);
}
base::Status Client::DeleteBucketTrash(const std::string& bucket,
                                       const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteBucketTrash(*this, bucket, &call, options);
}

base::Status Client::PutBucketNotification(
    const std::string& bucket, api::PutBucketNotificationReq notification,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutBucketNotification(*this, bucket, std::move(notification),
                                    &call, options);
}
// Gives back the request type that PutBucketNotification takes, not a separate result type.
// Changing one entry can thus be done by reading, editing and writing the whole record back.
base::Result<api::PutBucketNotificationReq> Client::GetBucketNotification(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketNotification(*this, bucket, &call, options);
}
base::Status Client::DeleteBucketNotification(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteBucketNotification(*this, bucket, &call, options);
}

// Passes the args pointer through without a null check or a copy, so the object must outlive the
// call. The tag, versioning, quota and request-payment setters below work in the same way.
base::Status Client::PutBucketMirror(const std::string& bucket,
                                     const api::PutBucketMirrorArgs* args,
                                     const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutBucketMirror(*this, bucket, args, &call, options);
}
base::Result<api::PutBucketMirrorArgs> Client::GetBucketMirror(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketMirror(*this, bucket, &call, options);
}
base::Status Client::DeleteBucketMirror(const std::string& bucket,
                                        const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteBucketMirror(*this, bucket, &call, options);
}

base::Status Client::PutBucketTag(const std::string& bucket,
                                  const api::PutBucketTagArgs* args,
                                  const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutBucketTag(*this, bucket, args, &call, options);
}
base::Result<api::GetBucketTagResult> Client::GetBucketTag(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketTag(*this, bucket, &call, options);
}
base::Status Client::DeleteBucketTag(const std::string& bucket,
                                     const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteBucketTag(*this, bucket, &call, options);
}

// Versioning is read and written with one shared type, and there is no delete counterpart beside
// it. A change of state therefore goes through this setter.
base::Status Client::PutBucketVersioning(const std::string& bucket,
                                         const api::BucketVersioningArgs* args,
                                         const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutBucketVersioning(*this, bucket, args, &call, options);
}
base::Result<api::BucketVersioningArgs> Client::GetBucketVersioning(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketVersioning(*this, bucket, &call, options);
}

// Takes args by reference, so unlike the pointer-based setters it can't be handed null. There is
// no ruleId parameter either, whereas the get and delete calls need one to pick a single inventory
// rule.
base::Status Client::PutBucketInventory(const std::string& bucket,
                                        const api::PutBucketInventoryArgs& args,
                                        const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutBucketInventory(*this, bucket, args, &call, options);
}
base::Result<api::PutBucketInventoryArgs> Client::GetBucketInventory(
    const std::string& bucket, const std::string& ruleId,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketInventory(*this, bucket, ruleId, &call, options);
}
base::Result<api::ListBucketInventoryResult> Client::ListBucketInventory(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::ListBucketInventory(*this, bucket, &call, options);
}
base::Status Client::DeleteBucketInventory(const std::string& bucket,
                                           const std::string& ruleId,
                                           const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteBucketInventory(*this, bucket, ruleId, &call, options);
}

// Applies to one bucket, in contrast to PutUserQuota, which works on the account and uses a
// different argument type.
base::Status Client::PutBucketQuota(const std::string& bucket,
                                    const api::BucketQuotaArgs* args,
                                    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutBucketQuota(*this, bucket, args, &call, options);
}
base::Result<api::BucketQuotaArgs> Client::GetBucketQuota(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketQuota(*this, bucket, &call, options);
}
base::Status Client::DeleteBucketQuota(const std::string& bucket,
                                       const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteBucketQuota(*this, bucket, &call, options);
}

base::Status Client::PutBucketRequestPayment(
    const std::string& bucket, const api::RequestPaymentArgs* args,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::PutBucketRequestPayment(*this, bucket, args, &call, options);
}
base::Result<api::RequestPaymentArgs> Client::GetBucketRequestPayment(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketRequestPayment(*this, bucket, &call, options);
}

// The object-lock methods from here on are separate requests. The client records nothing about
// which step a bucket has reached, so calling them in a workable order is up to the caller, and an
// early or repeated step isn't stopped here.
base::Status Client::InitBucketObjectLock(
    const std::string& bucket, const api::InitBucketObjectLockArgs* args,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::InitBucketObjectLock(*this, bucket, args, &call, options);
}
base::Status Client::CompleteBucketObjectLock(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::CompleteBucketObjectLock(*this, bucket, &call, options);
}
// Takes its own argument type, distinct from the one for InitBucketObjectLock, so the compiler
// rejects a mix-up of the two. The values aren't compared with the current lock here;
// GetBucketObjectLock can be called first to read it.
base::Status Client::ExtendBucketObjectLock(
    const std::string& bucket, const api::ExtendBucketObjectLockArgs* args,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::ExtendBucketObjectLock(*this, bucket, args, &call, options);
}
base::Result<api::BucketObjectLockResult> Client::GetBucketObjectLock(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetBucketObjectLock(*this, bucket, &call, options);
}
base::Status Client::DeleteBucketObjectLock(
    const std::string& bucket, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteBucketObjectLock(*this, bucket, &call, options);
}

}  // namespace cloudsdk::services::stovik
