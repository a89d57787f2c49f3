// The client's copy, fetch, append, link and multipart methods.
#include "cloudsdk/nimbra/json.h"
#include "cloudsdk/services/stovik/client.h"
#include "cloudsdk/util/util.h"

namespace cloudsdk::services::stovik {

namespace {

// Joins the two names with slashes: bucket "photos" and key "a/b.jpg" give "/photos/a/b.jpg". Both
// pieces are used exactly as received. Since both are strings, swapped arguments still compile and
// name a different source.
std::string CopySource(const std::string& bucket, const std::string& key) {
  return "/" + bucket + "/" + key;
}

}  // namespace

// --- Copy ---

base::Result<api::CopyObjectResult> Client::CopyObject(
    const std::string& bucket, const std::string& object,
    const std::string& srcBucket, const std::string& srcObject,
    const api::CopyObjectArgs* args, const std::vector<Option>& options) {
  // The context is a local passed down by address, so it is valid only until the api call returns.
  // The other methods here that call the api functions work the same way, building a fresh context
  // for each call instead of keeping one on the client.
  StovikContext call = NewStovikContext();
  return api::CopyObject(*this, bucket, object,
                         CopySource(srcBucket, srcObject), args, &call,
                         options);
}

// Takes a caller's context in place of an option list, which is why the api call gets an empty
// list. What is particular to the call arrives through ctx or args. An absent ctx is accepted and
// handed to NewStovikContext as it is.
base::Result<api::CopyObjectResult> Client::CopyObjectWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, const std::string& srcBucket,
    const std::string& srcObject, const api::CopyObjectArgs* args) {
  StovikContext call = NewStovikContext(std::move(ctx));
  return api::CopyObject(*this, bucket, object,
                         CopySource(srcBucket, srcObject), args, &call, {});
}

base::Result<api::CopyObjectResult> Client::BasicCopyObject(
    const std::string& bucket, const std::string& object,
    const std::string& srcBucket, const std::string& srcObject,
    const std::vector<Option>& options) {
  // Null args stand for "no optional settings". Going through CopyObject means a change to how the
  // context or the source string is built there reaches this method too.
  return CopyObject(bucket, object, srcBucket, srcObject, nullptr, options);
}

// --- Fetch ---

base::Result<api::FetchObjectResult> Client::FetchObject(
    const std::string& bucket, const std::string& object,
    const std::string& source, const api::FetchObjectArgs* args,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  // The source goes down as one string exactly as given, unlike the copy methods, which assemble
  // theirs from a bucket and a key.
  return api::FetchObject(*this, bucket, object, source, args, &call, options);
}

base::Result<api::FetchObjectResult> Client::FetchObjectWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, const std::string& source,
    const api::FetchObjectArgs* args) {
  StovikContext call = NewStovikContext(std::move(ctx));
  return api::FetchObject(*this, bucket, object, source, args, &call, {});
}

base::Result<api::FetchObjectResult> Client::BasicFetchObject(
    const std::string& bucket, const std::string& object,
    const std::string& source, const std::vector<Option>& options) {
  return FetchObject(bucket, object, source, nullptr, options);
}

base::Result<api::FetchObjectResult> Client::SimpleFetchObject(
    const std::string& bucket, const std::string& object,
    const std::string& source, const std::string& fetchMode,
    const std::string& storageClass, const std::vector<Option>& options) {
  // A local struct is enough because the call below finishes before it goes out of scope. Both
  // fields are assigned even when the arguments are empty strings, so an empty argument replaces
  // whatever default the struct had; the remaining fields keep their defaults.
  api::FetchObjectArgs args;
  args.FetchMode = fetchMode;
  args.StorageClass = storageClass;
  return FetchObject(bucket, object, source, &args, options);
}

// --- Append ---

namespace {

// Attaches a CRC-32C writer to the body when the caller asked for one. The pointer is taken by
// reference and the writer is set on the shared Body itself, so the api function later sees the
// same object with the writer in place.
void Crc32cHook(const std::shared_ptr<nimbra::Body>& content,
                const api::AppendObjectArgs* args) {
  // All three conditions matter: content and args may each be null, and both are dereferenced
  // afterwards. Without the flag the body is left untouched.
  if (content && args && args->ContentCrc32cFlag)
    content->SetWriter(std::make_shared<util::Crc32cWriter>());
}

}  // namespace

base::Result<api::AppendObjectResult> Client::AppendObject(
    const std::string& bucket, const std::string& object,
    std::shared_ptr<nimbra::Body> content, const api::AppendObjectArgs* args,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  // Must run before content is moved into the api call. After the move this pointer would be null,
  // and the hook would quietly skip attaching the writer instead of failing.
  Crc32cHook(content, args);
  return api::AppendObject(*this, bucket, object, std::move(content), args,
                           &call, options);
}

base::Result<api::AppendObjectResult> Client::AppendObjectWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, std::shared_ptr<nimbra::Body> content,
    const api::AppendObjectArgs* args) {
  StovikContext call = NewStovikContext(std::move(ctx));
  // The order matters as in AppendObject: the hook needs content while this method still holds it.
  Crc32cHook(content, args);
  return api::AppendObject(*this, bucket, object, std::move(content), args,
                           &call, {});
}

base::Result<api::AppendObjectResult> Client::SimpleAppendObject(
    const std::string& bucket, const std::string& object,
    std::shared_ptr<nimbra::Body> content, int64_t offset,
    const std::vector<Option>& options) {
  // Sets only the offset and calls the api function directly, without Crc32cHook, so no checksum
  // writer is attached here. A caller who wants one uses AppendObject with ContentCrc32cFlag set.
  // The offset is forwarded as given; the client does not work it out or advance it between calls.
  api::AppendObjectArgs args;
  args.Offset = offset;
  StovikContext call = NewStovikContext();
  return api::AppendObject(*this, bucket, object, std::move(content), &args,
                           &call, options);
}

base::Result<api::AppendObjectResult> Client::SimpleAppendObjectFromString(
    const std::string& bucket, const std::string& object, std::string text,
    int64_t offset, const std::vector<Option>& options) {
  // The body is built first, so a failure returns from here before any append is attempted. The
  // text was taken by value and is moved on, which lets a caller who passes a temporary avoid a
  // copy.
  TRY(auto body, nimbra::NewBodyFromString(std::move(text)));
  return SimpleAppendObject(bucket, object, std::move(body), offset, options);
}

base::Result<api::AppendObjectResult> Client::SimpleAppendObjectFromFile(
    const std::string& bucket, const std::string& object,
    const std::string& path, int64_t offset,
    const std::vector<Option>& options) {
  // A file that cannot be turned into a body ends the call here, with that error and without an
  // append request.
  TRY(auto body, nimbra::NewBodyFromFile(path));
  return SimpleAppendObject(bucket, object, std::move(body), offset, options);
}

base::Status Client::PutSymlink(const std::string& bucket,
                                const std::string& target,
                                const std::string& link,
                                const api::PutSymlinkArgs* args,
                                const std::vector<Option>& options) {
  // The target comes before the link, both in this method and in the api function. Both are
  // strings, so a swap would compile and make the link point the wrong way round.
  StovikContext call = NewStovikContext();
  return api::PutObjectSymlink(*this, bucket, target, link, args, &call,
                               options);
}

// --- Multipart ---

base::Result<InitiateMultipartUploadResult> Client::InitiateMultipartUpload(
    const std::string& bucket, const std::string& object,
    const std::string& contentType, const InitiateMultipartUploadArgs* args,
    const std::vector<Option>& options) {
  // First step of a multipart upload. The part, copy, list, complete and abort methods below each
  // take an uploadId, and the client stores none, so the caller has to carry it from one step to
  // the next.
  StovikContext call = NewStovikContext();
  return api::InitiateMultipartUpload(*this, bucket, object, contentType, args,
                                      &call, options);
}

base::Result<InitiateMultipartUploadResult>
Client::BasicInitiateMultipartUpload(const std::string& bucket,
                                     const std::string& object,
                                     const std::vector<Option>& options) {
  // The empty content type and null args are forwarded unchanged; this layer chooses no default
  // type.
  return InitiateMultipartUpload(bucket, object, "", nullptr, options);
}

base::Result<std::string> Client::UploadPart(
    const std::string& bucket, const std::string& object,
    const std::string& uploadId, int partNumber,
    std::shared_ptr<nimbra::Body> content, const UploadPartArgs* args,
    const std::vector<Option>& options) {
  // CallContext is used instead of NewStovikContext because the options also shape the context. It
  // can fail, in which case the error is returned before content is handed on. The same options
  // then go to the api call as well.
  TRY(StovikContext call, CallContext(std::nullopt, options));
  return api::UploadPart(*this, bucket, object, uploadId, partNumber,
                         std::move(content), args, &call, options);
}

base::Result<std::string> Client::UploadPartWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, const std::string& uploadId, int partNumber,
    std::shared_ptr<nimbra::Body> content, const UploadPartArgs* args,
    const std::vector<Option>& options) {
  // Here the options are used only to build the context; the api call below receives an empty
  // list. An option that CallContext does not act on therefore has no effect through this method,
  // whereas UploadPart passes the list to both places.
  TRY(StovikContext call, CallContext(std::move(ctx), options));
  return api::UploadPart(*this, bucket, object, uploadId, partNumber,
                         std::move(content), args, &call, {});
}

base::Result<std::string> Client::BasicUploadPart(
    const std::string& bucket, const std::string& object,
    const std::string& uploadId, int partNumber,
    std::shared_ptr<nimbra::Body> content, const std::vector<Option>& options) {
  return UploadPart(bucket, object, uploadId, partNumber, std::move(content),
                    nullptr, options);
}

base::Result<std::string> Client::UploadPartWithArgs(
    const std::string& bucket, const std::string& object,
    const std::string& uploadId, int partNumber,
    std::shared_ptr<nimbra::Body> content, const UploadPartArgs* args,
    const std::vector<Option>& options) {
  // Takes the same parameters as UploadPart and forwards them unchanged, so the two can be used
  // interchangeably and must stay that way if either signature changes.
  return UploadPart(bucket, object, uploadId, partNumber, std::move(content),
                    args, options);
}

base::Result<std::string> Client::UploadPartFromSectionFile(
    const std::string& bucket, const std::string& object,
    const std::string& uploadId, int partNumber,
    std::shared_ptr<util::File> file, int64_t offset, int64_t size,
    const UploadPartArgs* args, const std::vector<Option>& options) {
  // The context has to exist before the body, because its EnableCalcMd5 value is needed to build
  // the body. Reversing the two steps would leave no setting to read.
  TRY(StovikContext call, CallContext(std::nullopt, options));
  // Offset and size choose the piece of the file to send. For the third part of a file cut into 5
  // MiB pieces the caller passes offset 10485760 and size 5242880. Nothing here compares them with
  // partNumber, so keeping the pieces and numbers in step is up to the caller.
  TRY(auto body, nimbra::NewBodyFromSectionFileV2(std::move(file), offset, size,
                                                  call.EnableCalcMd5));
  return api::UploadPart(*this, bucket, object, uploadId, partNumber,
                         std::move(body), args, &call, options);
}

base::Result<std::string> Client::UploadPartFromSectionFileWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, const std::string& uploadId, int partNumber,
    std::shared_ptr<util::File> file, int64_t offset, int64_t size,
    const UploadPartArgs* args, const std::vector<Option>& options) {
  // The context again comes before the body so that EnableCalcMd5 can be read from it. As in
  // UploadPartWithContext, the options take part only in this step and are not passed to the api
  // call.
  TRY(StovikContext call, CallContext(std::move(ctx), options));
  TRY(auto body, nimbra::NewBodyFromSectionFileV2(std::move(file), offset, size,
                                                  call.EnableCalcMd5));
  return api::UploadPart(*this, bucket, object, uploadId, partNumber,
                         std::move(body), args, &call, {});
}

base::Result<std::string> Client::UploadPartFromBytes(
    const std::string& bucket, const std::string& object,
    const std::string& uploadId, int partNumber,
    std::optional<std::string> content, const UploadPartArgs* args,
    const std::vector<Option>& options) {
  TRY(StovikContext call, CallContext(std::nullopt, options));
  // The content is optional, so absent bytes and an empty string are different values. The
  // difference is preserved down to the api function; collapsing the two here would lose it.
  return api::UploadPartFromBytes(*this, bucket, object, uploadId, partNumber,
                                  std::move(content), args, &call, options);
}

base::Result<std::string> Client::UploadPartFromBytesWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, const std::string& uploadId, int partNumber,
    std::optional<std::string> content, const UploadPartArgs* args,
    const std::vector<Option>& options) {
  // A failure to build the context returns before the bytes are moved, and the options go no
  // further than this line.
  TRY(StovikContext call, CallContext(std::move(ctx), options));
  return api::UploadPartFromBytes(*this, bucket, object, uploadId, partNumber,
                                  std::move(content), args, &call, {});
}

base::Result<api::CopyObjectResult> Client::UploadPartCopy(
    const std::string& bucket, const std::string& object,
    const std::string& srcBucket, const std::string& srcObject,
    const std::string& uploadId, int partNumber, const UploadPartCopyArgs* args,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  // The api function wants the part number before the upload id, the reverse of this method's own
  // order. One is an int and the other a string, so mixing them up is caught at compile time. The
  // source string has the same form as for CopyObject.
  return api::UploadPartCopy(*this, bucket, object,
                             CopySource(srcBucket, srcObject), partNumber,
                             uploadId, args, &call, options);
}

base::Result<api::CopyObjectResult> Client::UploadPartCopyWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, const std::string& srcBucket,
    const std::string& srcObject, const std::string& uploadId, int partNumber,
    const UploadPartCopyArgs* args) {
  // With no option list in the signature, ctx and args are the only places for per-call settings,
  // and the api call gets an empty list.
  StovikContext call = NewStovikContext(std::move(ctx));
  return api::UploadPartCopy(*this, bucket, object,
                             CopySource(srcBucket, srcObject), partNumber,
                             uploadId, args, &call, {});
}

base::Result<api::CopyObjectResult> Client::BasicUploadPartCopy(
    const std::string& bucket, const std::string& object,
    const std::string& srcBucket, const std::string& srcObject,
    const std::string& uploadId, int partNumber,
    const std::vector<Option>& options) {
  return UploadPartCopy(bucket, object, srcBucket, srcObject, uploadId,
                        partNumber, nullptr, options);
}

api::CompleteOutcome Client::CompleteMultipartUpload(
    const std::string& bucket, const std::string& object,
    const std::string& uploadId, std::shared_ptr<nimbra::Body> body,
    const CompleteMultipartUploadArgs* args,
    const std::vector<Option>& options) {
  // The body and args are forwarded side by side, and neither is read or compared with the other
  // here. A caller who supplies both must make sure they agree; CompleteMultipartUploadFromStruct
  // does so by deriving the body from the args.
  StovikContext call = NewStovikContext();
  return api::CompleteMultipartUpload(*this, bucket, object, uploadId,
                                      std::move(body), args, &call, options);
}

api::CompleteOutcome Client::CompleteMultipartUploadFromStruct(
    const std::string& bucket, const std::string& object,
    const std::string& uploadId, const CompleteMultipartUploadArgs& args,
    const std::vector<Option>& options) {
  // The struct is serialized to JSON and the text becomes the request body. The return type is an
  // outcome with a separate error slot rather than a plain Result, so each failure is checked by
  // hand and returned with an empty first slot.
  auto text = nimbra::Marshal(api::ToJson(args));
  if (!text) return {std::nullopt, text.error()};
  auto body = nimbra::NewBodyFromBytes(std::move(*text));
  if (!body) return {std::nullopt, body.error()};
  // The args go along with the body made from them, so settings in the struct still reach the api
  // function. The pointer is never null here because args is a reference.
  return CompleteMultipartUpload(bucket, object, uploadId, std::move(*body),
                                 &args, options);
}

base::Status Client::AbortMultipartUpload(const std::string& bucket,
                                          const std::string& object,
                                          const std::string& uploadId,
                                          const std::vector<Option>& options) {
  // Ends an upload by its id and reports only a status. The client holds no record of the upload,
  // so there is nothing local to clean up.
  StovikContext call = NewStovikContext();
  return api::AbortMultipartUpload(*this, bucket, object, uploadId, &call,
                                   options);
}

base::Result<api::ListPartsResult> Client::ListParts(
    const std::string& bucket, const std::string& object,
    const std::string& uploadId, const api::ListPartsArgs* args,
    const std::vector<Option>& options) {
  // One call makes one api call. There is no loop to gather further results, so a caller who needs
  // more must call again with suitable args.
  StovikContext call = NewStovikContext();
  return api::ListParts(*this, bucket, object, uploadId, args, &call, options);
}

base::Result<api::ListPartsResult> Client::ListPartsWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, const std::string& uploadId,
    const api::ListPartsArgs* args) {
  StovikContext call = NewStovikContext(std::move(ctx));
  return api::ListParts(*this, bucket, object, uploadId, args, &call, {});
}

base::Result<api::ListPartsResult> Client::BasicListParts(
    const std::string& bucket, const std::string& object,
    const std::string& uploadId, const std::vector<Option>& options) {
  return ListParts(bucket, object, uploadId, nullptr, options);
}

base::Result<api::ListMultipartUploadsResult> Client::ListMultipartUploads(
    const std::string& bucket, const api::ListMultipartUploadsArgs* args,
    const std::vector<Option>& options) {
  // Works on a whole bucket, so neither an object nor an upload id is needed. As with ListParts, a
  // single api call is made and its result returned as it is.
  StovikContext call = NewStovikContext();
  return api::ListMultipartUploads(*this, bucket, args, &call, options);
}

base::Result<api::ListMultipartUploadsResult>
Client::ListMultipartUploadsWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const api::ListMultipartUploadsArgs* args) {
  StovikContext call = NewStovikContext(std::move(ctx));
  return api::ListMultipartUploads(*this, bucket, args, &call, {});
}

base::Result<api::ListMultipartUploadsResult> Client::BasicListMultipartUploads(
    const std::string& bucket, const std::vector<Option>& options) {
  // Null args mean the listing is requested without filters or limits from this layer.
  return ListMultipartUploads(bucket, nullptr, options);
}

}  // namespace cloudsdk::services::stovik
