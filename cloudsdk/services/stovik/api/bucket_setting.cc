/*
 * Turns each bucket-level setting call into one HTTP request described by a constant row: method,
 * sub-resource key and a rule for the "id" parameter. Build makes the request from the row, and
 * SendSetting applies the caller's options and passes it to Exchange. Write wraps that for answers
 * with nothing to read, WriteRecord first turns a record into a JSON body, and Read decodes the
 * answer into a result type. The public functions mostly pick a row and one of these helpers.
 * PutBucketAcl and ListBucketReplication assemble their own sequence on top of Build. No state is
 * kept between calls.
 */
#include "cloudsdk/services/stovik/api/bucket_setting.h"

#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/services/stovik/api/operation.h"

namespace cloudsdk::services::stovik::api {

namespace {

// Build sets this only on requests that carry a body, so reads and deletes go out without it from
// here.
constexpr char kJsonType[] = "application/json;charset=utf-8";

// When the "id" parameter is sent.
enum class IdRule { kNone, kWhenSet, kAlways };

// One operation: the method, the sub-resource (a bare key), a second bare
// key, and the rule id's rule.
struct Setting {
  // A view of a string literal in every row below, so it stays valid for the whole program; Build
  // copies it into a std::string for the request.
  std::string_view method;
  // Sent as a query parameter with an empty value. Together with the method it tells the service
  // which setting is meant, since the path holds nothing but the bucket.
  std::string_view sub;
  // Empty means no second key. Only kListReplication fills it, to tell the listing from the read
  // of a single rule.
  std::string_view also = {};
  // With the default kNone an id handed to Build is ignored, so a new row that needs the parameter
  // must state its rule here.
  IdRule id = IdRule::kNone;
};

using I = IdRule;

// One row per operation. Rows that share a sub-resource differ by method, so a new operation
// normally needs a row here and a thin function below.
constexpr Setting kPutAcl{"PUT", "acl"};
constexpr Setting kGetAcl{"GET", "acl"};
constexpr Setting kPutLogging{"PUT", "logging"};
constexpr Setting kGetLogging{"GET", "logging"};
constexpr Setting kDeleteLogging{"DELETE", "logging"};
constexpr Setting kPutLifecycle{"PUT", "lifecycle"};
constexpr Setting kGetLifecycle{"GET", "lifecycle"};
constexpr Setting kDeleteLifecycle{"DELETE", "lifecycle"};
constexpr Setting kPutStorageClass{"PUT", "storageClass"};
constexpr Setting kGetStorageClass{"GET", "storageClass"};
// For the replication rows an empty rule id drops the parameter: id "r1" gives PUT /bucket with
// "replication" and id=r1, while an empty id gives "replication" alone.
constexpr Setting kPutReplication{"PUT", "replication", {}, I::kWhenSet};
constexpr Setting kGetReplication{"GET", "replication", {}, I::kWhenSet};
// Same method and sub-resource as kGetReplication; the extra "list" key is what sets the two
// requests apart when no rule id is given.
constexpr Setting kListReplication{"GET", "replication", "list"};
constexpr Setting kDeleteReplication{"DELETE", "replication", {}, I::kWhenSet};
constexpr Setting kGetReplicationProgress{
    "GET", "replicationProgress", {}, I::kWhenSet};
constexpr Setting kPutEncryption{"PUT", "encryption"};
constexpr Setting kGetEncryption{"GET", "encryption"};
constexpr Setting kDeleteEncryption{"DELETE", "encryption"};
constexpr Setting kPutWebsite{"PUT", "website"};
constexpr Setting kGetWebsite{"GET", "website"};
constexpr Setting kDeleteWebsite{"DELETE", "website"};
constexpr Setting kPutCors{"PUT", "cors"};
constexpr Setting kGetCors{"GET", "cors"};
constexpr Setting kDeleteCors{"DELETE", "cors"};
constexpr Setting kPutCopyright{"PUT", "copyrightProtection"};
constexpr Setting kGetCopyright{"GET", "copyrightProtection"};
constexpr Setting kDeleteCopyright{"DELETE", "copyrightProtection"};
constexpr Setting kPutTrash{"PUT", "trash"};
constexpr Setting kGetTrash{"GET", "trash"};
constexpr Setting kDeleteTrash{"DELETE", "trash"};
constexpr Setting kPutNotification{"PUT", "notification"};
constexpr Setting kGetNotification{"GET", "notification"};
constexpr Setting kDeleteNotification{"DELETE", "notification"};
constexpr Setting kPutMirror{"PUT", "mirroring"};
constexpr Setting kGetMirror{"GET", "mirroring"};
constexpr Setting kDeleteMirror{"DELETE", "mirroring"};
constexpr Setting kPutTag{"PUT", "tagging"};
constexpr Setting kGetTag{"GET", "tagging"};
constexpr Setting kDeleteTag{"DELETE", "tagging"};
constexpr Setting kPutVersioning{"PUT", "versioning"};
constexpr Setting kGetVersioning{"GET", "versioning"};
// The inventory rows for a single rule send "id" even when it is empty, so a call with a blank id
// never turns into the request without the parameter.
constexpr Setting kPutInventory{"PUT", "inventory", {}, I::kAlways};
constexpr Setting kGetInventory{"GET", "inventory", {}, I::kAlways};
// Differs from kGetInventory only in having no "id" parameter. Changing that row to kWhenSet would
// make a read with an empty id identical to this listing.
constexpr Setting kListInventory{"GET", "inventory"};
constexpr Setting kDeleteInventory{"DELETE", "inventory", {}, I::kAlways};
constexpr Setting kPutQuota{"PUT", "quota"};
constexpr Setting kGetQuota{"GET", "quota"};
constexpr Setting kDeleteQuota{"DELETE", "quota"};
constexpr Setting kPutRequestPayment{"PUT", "requestPayment"};
constexpr Setting kGetRequestPayment{"GET", "requestPayment"};
// Starting, completing and extending the lock are all POSTs, so they are told apart by their
// sub-resource. Reading and deleting share "objectlock" with the start and differ by method.
constexpr Setting kInitObjectLock{"POST", "objectlock"};
constexpr Setting kGetObjectLock{"GET", "objectlock"};
constexpr Setting kDeleteObjectLock{"DELETE", "objectlock"};
constexpr Setting kCompleteObjectLock{"POST", "completeobjectlock"};
constexpr Setting kExtendObjectLock{"POST", "extendobjectlock"};

// The request of one row. A body always travels as JSON (the core's default
// type too, so setting it here changes nothing on the wire for the rows
// that leave it to the core).
StovikRequest Build(const Setting& op, const std::string& bucket,
                    const std::string& id, BodyPtr body) {
  // For example, kGetAcl with bucket "photos" gives GET, the URI "/photos" and the parameter "acl"
  // with an empty value, with no content type and no body.
  StovikRequest req;
  req.SetMethod(std::string(op.method));
  req.SetUri("/" + bucket);
  req.BucketName = bucket;
  req.SetParam(std::string(op.sub), "");
  if (!op.also.empty()) req.SetParam(std::string(op.also), "");
  // kAlways sends the parameter even for an empty id, kWhenSet only for a non-empty one, and kNone
  // never, whatever id the caller passed.
  if (op.id == IdRule::kAlways || (op.id == IdRule::kWhenSet && !id.empty()))
    req.SetParam("id", id);
  // A null body leaves the request without body and content type. A record written by WriteRecord
  // does not take this path even when the record is absent, because its null is sent as JSON text.
  if (body) {
    req.SetHeader("Content-Type", kJsonType);
    AttachBody(req, std::move(body));
  }
  // No option has been applied yet; that is left to the caller of Build, which must do it before
  // sending.
  return req;
}

// Runs one row through the pipeline; the answer's body is left open in
// `resp` for the caller.
base::Status SendSetting(nimbra::Client& cli, const Setting& op,
                         const std::string& bucket, const std::string& id,
                         BodyPtr body, const StovikContext* given,
                         const Options* options, StovikResponse& resp) {
  // Takes over the body; after this line the parameter must not be used again.
  StovikRequest req = Build(op, bucket, id, std::move(body));
  // Works on a local copy, so the caller's context object is not the one handed to Exchange, and a
  // null pointer falls back to the default context.
  StovikContext ctx = given ? *given : DefaultStovikContext();
  // Options run after Build so that they act on the complete request, and before Exchange so that
  // a failing option returns with nothing sent. A null pointer skips the step, which
  // PutBucketCopyrightProtection relies on as it takes no options.
  if (options) TRY_STATUS(ApplyOptions(req, *options, kOptionsFailed));
  return Exchange(cli, req, resp, ctx);
}

// A row whose answer carries nothing to read.
base::Status Write(nimbra::Client& cli, const Setting& op,
                   const std::string& bucket, BodyPtr body,
                   const StovikContext* ctx, const Options& options,
                   const std::string& id = {}) {
  // The response must be declared before its closer: locals are destroyed in reverse order, so the
  // closer still finds a live response on both the success and the failure path.
  StovikResponse resp;
  BodyCloser closer{resp};
  return SendSetting(cli, op, bucket, id, std::move(body), ctx, &options, resp);
}

// Parses the body and then maps the JSON onto R; a failure in either step is returned as the
// error. Kept apart from Read because ListBucketReplication sends its request differently but
// decodes in the same way. It does not close the body, so the caller needs a BodyCloser.
template <typename R>
base::Result<R> Decode(StovikResponse& resp) {
  nlohmann::json j;
  TRY_STATUS(resp.ParseJsonBody(&j));
  return util::ReadRecord<R>(j, util::KeyMatch::kExactThenFold);
}

// A row whose answer is the JSON of R.
template <typename R>
base::Result<R> Read(nimbra::Client& cli, const Setting& op,
                     const std::string& bucket, const StovikContext* ctx,
                     const Options& options, const std::string& id = {}) {
  // The closer runs only after Decode has produced the return value, so the body is still open
  // while it is being parsed. An early return from a failed send goes through the closer too.
  StovikResponse resp;
  BodyCloser closer{resp};
  TRY_STATUS(SendSetting(cli, op, bucket, id, nullptr, ctx, &options, resp));
  return Decode<R>(resp);
}

// A record as a plain body (Content-MD5 included); absent: null.
template <typename T>
base::Result<BodyPtr> RecordBody(const T* record) {
  // Serialising can fail, and then the error leaves here before any body exists.
  TRY(std::string text, MarshalRecord(record));
  return nimbra::NewBodyFromBytes(std::move(text));
}

// Serialises before anything else, so a record that cannot be written is reported without a
// request being built or sent. The record is read only during that step, which is why callers may
// pass the address of a local or of a by-value parameter. A null pointer is allowed and sends the
// JSON text null.
template <typename T>
base::Status WriteRecord(nimbra::Client& cli, const Setting& op,
                         const std::string& bucket, const T* record,
                         const StovikContext* ctx, const Options& options,
                         const std::string& id = {}) {
  TRY(BodyPtr body, RecordBody(record));
  return Write(cli, op, bucket, std::move(body), ctx, options, id);
}

// Builds the client-side error for arguments refused before a request is made. It serves more than
// absent values: the conflict check in PutBucketAcl uses it as well.
base::Status Missing(std::string_view text) {
  return base::Fail(ClientError(std::string(text)));
}

}  // namespace

// --- Access control ---

base::Status PutBucketAcl(nimbra::Client& cli, const std::string& bucket,
                          const std::string& cannedAcl, BodyPtr aclBody,
                          const StovikContext* ctx, const Options& options) {
  // The two ways of giving an ACL exclude each other. The test has to come before the body is
  // moved into Build, since afterwards aclBody could no longer tell whether one was given.
  if (!cannedAcl.empty() && aclBody) {
    return Missing(
        "STOVIK does not support cannedAcl and acl file at the same time");
  }
  // Goes through Build directly rather than Write, because the canned ACL travels as a header and
  // has to be added between building the request and applying the options.
  StovikRequest req = Build(kPutAcl, bucket, {}, std::move(aclBody));
  // The header is added only for a value that ValidCannedAcl accepts. With an ACL body cannedAcl
  // is empty here, as the check above has ruled out having both.
  if (ValidCannedAcl(cannedAcl)) req.SetHeader("x-nimbra-acl", cannedAcl);
  StovikContext call = ctx ? *ctx : DefaultStovikContext();
  // Comes after the header so that options act on the finished request, in the same order as
  // SendSetting.
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  StovikResponse resp;
  BodyCloser closer{resp};
  return Exchange(cli, req, resp, call);
}

base::Result<GetBucketAclResult> GetBucketAcl(nimbra::Client& cli,
                                              const std::string& bucket,
                                              const StovikContext* ctx,
                                              const Options& options) {
  return Read<GetBucketAclResult>(cli, kGetAcl, bucket, ctx, options);
}

// --- Logging and lifecycle ---

base::Status PutBucketLogging(nimbra::Client& cli, const std::string& bucket,
                              BodyPtr body, const StovikContext* ctx,
                              const Options& options) {
  // A missing configuration is refused locally, so no PUT without a body goes out. Lifecycle does
  // the same, while the replication, website and CORS writers pass a null body on.
  if (!body) return Missing("logging config is nil");
  return Write(cli, kPutLogging, bucket, std::move(body), ctx, options);
}
base::Result<GetBucketLoggingResult> GetBucketLogging(nimbra::Client& cli,
                                                      const std::string& bucket,
                                                      const StovikContext* ctx,
                                                      const Options& options) {
  return Read<GetBucketLoggingResult>(cli, kGetLogging, bucket, ctx, options);
}
base::Status DeleteBucketLogging(nimbra::Client& cli, const std::string& bucket,
                                 const StovikContext* ctx,
                                 const Options& options) {
  return Write(cli, kDeleteLogging, bucket, nullptr, ctx, options);
}

base::Status PutBucketLifecycle(nimbra::Client& cli, const std::string& bucket,
                                BodyPtr body, const StovikContext* ctx,
                                const Options& options) {
  // Checked before the move, as Write takes ownership of the body and Build would quietly leave
  // out a null one.
  if (!body) return Missing("lifecycle config is nil");
  return Write(cli, kPutLifecycle, bucket, std::move(body), ctx, options);
}
base::Result<GetBucketLifecycleResult> GetBucketLifecycle(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options) {
  return Read<GetBucketLifecycleResult>(cli, kGetLifecycle, bucket, ctx,
                                        options);
}
base::Status DeleteBucketLifecycle(nimbra::Client& cli,
                                   const std::string& bucket,
                                   const StovikContext* ctx,
                                   const Options& options) {
  return Write(cli, kDeleteLifecycle, bucket, nullptr, ctx, options);
}

// --- Storage class and encryption ---

base::Status PutBucketStorageclass(nimbra::Client& cli,
                                   const std::string& bucket,
                                   const std::string& storageClass,
                                   const StovikContext* ctx,
                                   const Options& options) {
  // Wraps the bare string in the record type that carries the JSON key. The value is not checked
  // here, so an unknown class is left for the service to judge.
  StorageClassType record{storageClass};
  return WriteRecord(cli, kPutStorageClass, bucket, &record, ctx, options);
}
base::Result<std::string> GetBucketStorageclass(nimbra::Client& cli,
                                                const std::string& bucket,
                                                const StovikContext* ctx,
                                                const Options& options) {
  // TRY returns the error at once on failure; on success the record is a local, so its string can
  // be moved out instead of copied.
  TRY(auto r,
      Read<StorageClassType>(cli, kGetStorageClass, bucket, ctx, options));
  return std::move(r.StorageClass);
}

base::Status PutBucketEncryption(nimbra::Client& cli, const std::string& bucket,
                                 const std::string& algorithm,
                                 const StovikContext* ctx,
                                 const Options& options) {
  // As with the storage class, the caller deals in a plain string and the record exists only to be
  // serialised; the algorithm name is passed on unchecked.
  BucketEncryptionType record{algorithm};
  return WriteRecord(cli, kPutEncryption, bucket, &record, ctx, options);
}
base::Result<std::string> GetBucketEncryption(nimbra::Client& cli,
                                              const std::string& bucket,
                                              const StovikContext* ctx,
                                              const Options& options) {
  TRY(auto r,
      Read<BucketEncryptionType>(cli, kGetEncryption, bucket, ctx, options));
  return std::move(r.EncryptionAlgorithm);
}
base::Status DeleteBucketEncryption(nimbra::Client& cli,
                                    const std::string& bucket,
                                    const StovikContext* ctx,
                                    const Options& options) {
  return Write(cli, kDeleteEncryption, bucket, nullptr, ctx, options);
}

// --- Replication ---

base::Status PutBucketReplication(nimbra::Client& cli,
                                  const std::string& bucket, BodyPtr body,
                                  const std::string& ruleId,
                                  const StovikContext* ctx,
                                  const Options& options) {
  // The body is supplied ready-made and may be null, in which case the PUT goes out without one.
  // An empty ruleId leaves out the "id" parameter under the row's kWhenSet rule.
  return Write(cli, kPutReplication, bucket, std::move(body), ctx, options,
               ruleId);
}
base::Result<GetBucketReplicationResult> GetBucketReplication(
    nimbra::Client& cli, const std::string& bucket, const std::string& ruleId,
    const StovikContext* ctx, const Options& options) {
  return Read<GetBucketReplicationResult>(cli, kGetReplication, bucket, ctx,
                                          options, ruleId);
}

// Unlike the other reads, this one hands the request straight to the client instead of going
// through SendSetting and Exchange. It therefore sets the context and checks the status itself,
// and shares only Build and Decode with them. A change made to Exchange does not reach this
// function.
base::Result<ListBucketReplicationResult> ListBucketReplication(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* given,
    const Options& options) {
  StovikRequest req = Build(kListReplication, bucket, {}, nullptr);
  StovikContext ctx = given ? *given : DefaultStovikContext();
  // The context's inner Ctx is optional and is put on the request by hand here, since SendRequest
  // is given only the request and the response.
  if (ctx.Ctx) req.SetContext(*ctx.Ctx);
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  StovikResponse resp;
  BodyCloser closer{resp};
  // A failure to send returns here, before the status is looked at; the closer declared above
  // still runs.
  TRY_STATUS(cli.SendRequest(&req, &resp));
  // Status 400 and above is turned into an error when the response carries a service error. The
  // second test also guards the dereference in the next statement.
  if (resp.StatusCode() > 399 && resp.ServiceError())
    return base::Fail(resp.ServiceError()->AsError());
  return Decode<ListBucketReplicationResult>(resp);
}

base::Status DeleteBucketReplication(nimbra::Client& cli,
                                     const std::string& bucket,
                                     const std::string& ruleId,
                                     const StovikContext* ctx,
                                     const Options& options) {
  // The rule id decides what the request names: with "r1" it carries id=r1, with an empty string
  // it addresses the replication sub-resource without naming a rule.
  return Write(cli, kDeleteReplication, bucket, nullptr, ctx, options, ruleId);
}
base::Result<GetBucketReplicationProgressResult> GetBucketReplicationProgress(
    nimbra::Client& cli, const std::string& bucket, const std::string& ruleId,
    const StovikContext* ctx, const Options& options) {
  // The progress row also uses kWhenSet, so an empty ruleId asks without the "id" parameter.
  return Read<GetBucketReplicationProgressResult>(cli, kGetReplicationProgress,
                                                  bucket, ctx, options, ruleId);
}

// --- Website and CORS ---

base::Status PutBucketStaticWebsite(nimbra::Client& cli,
                                    const std::string& bucket, BodyPtr body,
                                    const StovikContext* ctx,
                                    const Options& options) {
  // The body is not inspected here; a null one produces a PUT with neither body nor content type.
  return Write(cli, kPutWebsite, bucket, std::move(body), ctx, options);
}
base::Result<GetBucketStaticWebsiteResult> GetBucketStaticWebsite(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options) {
  return Read<GetBucketStaticWebsiteResult>(cli, kGetWebsite, bucket, ctx,
                                            options);
}
base::Status DeleteBucketStaticWebsite(nimbra::Client& cli,
                                       const std::string& bucket,
                                       const StovikContext* ctx,
                                       const Options& options) {
  return Write(cli, kDeleteWebsite, bucket, nullptr, ctx, options);
}

base::Status PutBucketCors(nimbra::Client& cli, const std::string& bucket,
                           BodyPtr body, const StovikContext* ctx,
                           const Options& options) {
  // Ownership of the body passes down through Write, SendSetting and Build to the request; nothing
  // on the way reads or alters it.
  return Write(cli, kPutCors, bucket, std::move(body), ctx, options);
}
base::Result<GetBucketCorsResult> GetBucketCors(nimbra::Client& cli,
                                                const std::string& bucket,
                                                const StovikContext* ctx,
                                                const Options& options) {
  return Read<GetBucketCorsResult>(cli, kGetCors, bucket, ctx, options);
}
base::Status DeleteBucketCors(nimbra::Client& cli, const std::string& bucket,
                              const StovikContext* ctx,
                              const Options& options) {
  return Write(cli, kDeleteCors, bucket, nullptr, ctx, options);
}

// --- Copyright protection ---

base::Status PutBucketCopyrightProtection(
    nimbra::Client& cli, const StovikContext* ctx, const std::string& bucket,
    const std::vector<std::string>& resources) {
  // An empty list is refused before anything is serialised or sent. Note that the context comes
  // before the bucket in this signature, unlike in the neighbouring functions.
  if (resources.empty())
    return Missing("the resource to set copyright protection is empty");
  CopyrightProtectionType record{resources};
  // Does by hand what WriteRecord would do, because WriteRecord and Write require an options
  // object and this function has none to give.
  TRY(BodyPtr body, RecordBody(&record));
  StovikResponse resp;
  BodyCloser closer{resp};
  return SendSetting(cli, kPutCopyright, bucket, {}, std::move(body), ctx,
                     nullptr, resp);
}
base::Result<std::vector<std::string>> GetBucketCopyrightProtection(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options) {
  TRY(auto r,
      Read<CopyrightProtectionType>(cli, kGetCopyright, bucket, ctx, options));
  // Resource is optional in the record, so an answer without it becomes an empty list rather than
  // an error. Callers cannot tell an absent list from an empty one.
  return r.Resource.value_or(std::vector<std::string>{});
}
base::Status DeleteBucketCopyrightProtection(nimbra::Client& cli,
                                             const std::string& bucket,
                                             const StovikContext* ctx,
                                             const Options& options) {
  return Write(cli, kDeleteCopyright, bucket, nullptr, ctx, options);
}

// --- Trash, notification, mirroring, tags ---

base::Status PutBucketTrash(nimbra::Client& cli, const std::string& bucket,
                            PutBucketTrashReq trash, const StovikContext* ctx,
                            const Options& options) {
  // The argument is taken by value, so the pointer is never null and the body is always a real
  // record, unlike the writers that take a pointer.
  return WriteRecord(cli, kPutTrash, bucket, &trash, ctx, options);
}
base::Result<GetBucketTrashResult> GetBucketTrash(nimbra::Client& cli,
                                                  const std::string& bucket,
                                                  const StovikContext* ctx,
                                                  const Options& options) {
  return Read<GetBucketTrashResult>(cli, kGetTrash, bucket, ctx, options);
}
base::Status DeleteBucketTrash(nimbra::Client& cli, const std::string& bucket,
                               const StovikContext* ctx,
                               const Options& options) {
  return Write(cli, kDeleteTrash, bucket, nullptr, ctx, options);
}

base::Status PutBucketNotification(nimbra::Client& cli,
                                   const std::string& bucket,
                                   PutBucketNotificationReq notification,
                                   const StovikContext* ctx,
                                   const Options& options) {
  // The by-value parameter lives until this call returns, which covers the serialising that reads
  // it.
  return WriteRecord(cli, kPutNotification, bucket, &notification, ctx,
                     options);
}
base::Result<PutBucketNotificationReq> GetBucketNotification(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options) {
  // Reads into the same type the PUT takes, so a caller can fetch the settings, change them and
  // write them back. Mirroring, versioning, quota and request payment work in the same way.
  return Read<PutBucketNotificationReq>(cli, kGetNotification, bucket, ctx,
                                        options);
}
base::Status DeleteBucketNotification(nimbra::Client& cli,
                                      const std::string& bucket,
                                      const StovikContext* ctx,
                                      const Options& options) {
  return Write(cli, kDeleteNotification, bucket, nullptr, ctx, options);
}

base::Status PutBucketMirror(nimbra::Client& cli, const std::string& bucket,
                             const PutBucketMirrorArgs* mirror,
                             const StovikContext* ctx, const Options& options) {
  // The pointer is passed on unchecked: a null mirror is not refused but sent as the JSON text
  // null, with the JSON content type.
  return WriteRecord(cli, kPutMirror, bucket, mirror, ctx, options);
}
base::Result<PutBucketMirrorArgs> GetBucketMirror(nimbra::Client& cli,
                                                  const std::string& bucket,
                                                  const StovikContext* ctx,
                                                  const Options& options) {
  return Read<PutBucketMirrorArgs>(cli, kGetMirror, bucket, ctx, options);
}
base::Status DeleteBucketMirror(nimbra::Client& cli, const std::string& bucket,
                                const StovikContext* ctx,
                                const Options& options) {
  return Write(cli, kDeleteMirror, bucket, nullptr, ctx, options);
}

base::Status PutBucketTag(nimbra::Client& cli, const std::string& bucket,
                          const PutBucketTagArgs* tags,
                          const StovikContext* ctx, const Options& options) {
  // Tags are written from PutBucketTagArgs but read back as GetBucketTagResult, so a fetched
  // result has to be converted before it can be written again.
  return WriteRecord(cli, kPutTag, bucket, tags, ctx, options);
}
base::Result<GetBucketTagResult> GetBucketTag(nimbra::Client& cli,
                                              const std::string& bucket,
                                              const StovikContext* ctx,
                                              const Options& options) {
  return Read<GetBucketTagResult>(cli, kGetTag, bucket, ctx, options);
}
base::Status DeleteBucketTag(nimbra::Client& cli, const std::string& bucket,
                             const StovikContext* ctx, const Options& options) {
  return Write(cli, kDeleteTag, bucket, nullptr, ctx, options);
}

// --- Versioning, inventory, quota, request payment ---

base::Status PutBucketVersioning(nimbra::Client& cli, const std::string& bucket,
                                 const BucketVersioningArgs* versioning,
                                 const StovikContext* ctx,
                                 const Options& options) {
  // A null versioning is sent as the JSON text null, as for every record taken by pointer in these
  // functions.
  return WriteRecord(cli, kPutVersioning, bucket, versioning, ctx, options);
}
base::Result<BucketVersioningArgs> GetBucketVersioning(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options) {
  return Read<BucketVersioningArgs>(cli, kGetVersioning, bucket, ctx, options);
}

base::Status PutBucketInventory(nimbra::Client& cli, const std::string& bucket,
                                const PutBucketInventoryArgs& inventory,
                                const StovikContext* ctx,
                                const Options& options) {
  // Only the inner rule is serialised, without the wrapping args struct. The "id" parameter is
  // taken from that same rule, so the query and the body cannot name different rules.
  return WriteRecord(cli, kPutInventory, bucket, &inventory.Rule, ctx, options,
                     inventory.Rule.Id);
}
base::Result<PutBucketInventoryArgs> GetBucketInventory(
    nimbra::Client& cli, const std::string& bucket, const std::string& id,
    const StovikContext* ctx, const Options& options) {
  // The answer is the bare rule, mirroring what PutBucketInventory sends, so it is read as a rule
  // and then wrapped to give callers the same type they write.
  TRY(auto rule,
      Read<BucketInventoryRule>(cli, kGetInventory, bucket, ctx, options, id));
  return PutBucketInventoryArgs{std::move(rule)};
}
base::Result<ListBucketInventoryResult> ListBucketInventory(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options) {
  // Passes no id: the row has none, and that absence is what makes the request a listing instead
  // of the read of one rule.
  return Read<ListBucketInventoryResult>(cli, kListInventory, bucket, ctx,
                                         options);
}
base::Status DeleteBucketInventory(nimbra::Client& cli,
                                   const std::string& bucket,
                                   const std::string& id,
                                   const StovikContext* ctx,
                                   const Options& options) {
  // The id is sent even when empty, so a blank id reaches the service as an empty "id" parameter
  // and not as a delete without one.
  return Write(cli, kDeleteInventory, bucket, nullptr, ctx, options, id);
}

base::Status PutBucketQuota(nimbra::Client& cli, const std::string& bucket,
                            const BucketQuotaArgs* quota,
                            const StovikContext* ctx, const Options& options) {
  // This is the quota of one bucket, addressed through the bucket's path; the account-wide quota
  // has its own functions among the bucket operations.
  return WriteRecord(cli, kPutQuota, bucket, quota, ctx, options);
}
base::Result<BucketQuotaArgs> GetBucketQuota(nimbra::Client& cli,
                                             const std::string& bucket,
                                             const StovikContext* ctx,
                                             const Options& options) {
  return Read<BucketQuotaArgs>(cli, kGetQuota, bucket, ctx, options);
}
base::Status DeleteBucketQuota(nimbra::Client& cli, const std::string& bucket,
                               const StovikContext* ctx,
                               const Options& options) {
  return Write(cli, kDeleteQuota, bucket, nullptr, ctx, options);
}

base::Status PutBucketRequestPayment(nimbra::Client& cli,
                                     const std::string& bucket,
                                     const RequestPaymentArgs* payment,
                                     const StovikContext* ctx,
                                     const Options& options) {
  return WriteRecord(cli, kPutRequestPayment, bucket, payment, ctx, options);
}
base::Result<RequestPaymentArgs> GetBucketRequestPayment(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options) {
  return Read<RequestPaymentArgs>(cli, kGetRequestPayment, bucket, ctx,
                                  options);
}

// --- Object lock ---

base::Status InitBucketObjectLock(nimbra::Client& cli,
                                  const std::string& bucket,
                                  const InitBucketObjectLockArgs* lock,
                                  const StovikContext* ctx,
                                  const Options& options) {
  // Sends the lock settings as a JSON body by POST; a null lock goes out as the text null.
  return WriteRecord(cli, kInitObjectLock, bucket, lock, ctx, options);
}
base::Result<BucketObjectLockResult> GetBucketObjectLock(
    nimbra::Client& cli, const std::string& bucket, const StovikContext* ctx,
    const Options& options) {
  return Read<BucketObjectLockResult>(cli, kGetObjectLock, bucket, ctx,
                                      options);
}
base::Status DeleteBucketObjectLock(nimbra::Client& cli,
                                    const std::string& bucket,
                                    const StovikContext* ctx,
                                    const Options& options) {
  return Write(cli, kDeleteObjectLock, bucket, nullptr, ctx, options);
}
base::Status CompleteBucketObjectLock(nimbra::Client& cli,
                                      const std::string& bucket,
                                      const StovikContext* ctx,
                                      const Options& options) {
  // A POST without a body: the "completeobjectlock" key alone carries the request, so Build sets
  // no content type either.
  return Write(cli, kCompleteObjectLock, bucket, nullptr, ctx, options);
}
base::Status ExtendBucketObjectLock(nimbra::Client& cli,
                                    const std::string& bucket,
                                    const ExtendBucketObjectLockArgs* extend,
                                    const StovikContext* ctx,
                                    const Options& options) {
  // Uses its own sub-resource, so extending a lock cannot be mistaken for starting one even though
  // both are POSTs with a JSON body.
  return WriteRecord(cli, kExtendObjectLock, bucket, extend, ctx, options);
}

}  // namespace cloudsdk::services::stovik::api
