// The client's methods that read and manage objects.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cloudsdk/nimbra/json.h"
#include "cloudsdk/services/stovik/client.h"

namespace cloudsdk::services::stovik {

using nimbra::Body;

// --- Downloads ---

base::Result<api::GetObjectResult> Client::GetObject(
    const std::string& bucket, const std::string& object,
    const std::map<std::string, std::string>& params,
    const std::vector<int64_t>& ranges) {
  // An absent context sends this through the same path as GetObjectWithContext, so the two cannot
  // drift apart.
  return GetObjectWithContext(std::nullopt, bucket, object, params, ranges);
}

base::Result<api::GetObjectResult> Client::GetObjectWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, const std::map<std::string, std::string>& params,
    const std::vector<int64_t>& ranges) {
  StovikContext call = NewStovikContext(std::move(ctx));
  // Neither this method nor GetObject accepts options; a request is shaped by params and ranges
  // instead. Callers who need options use GetObjectWithArgs.
  return api::GetObject(*this, bucket, object, &call, params, ranges);
}

base::Result<api::GetObjectResult> Client::GetObjectWithArgs(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, const api::GetObjectArgs* args,
    const std::vector<Option>& options) {
  // The options are applied twice: once in building the context, which may fail and return here,
  // and again in the api call.
  TRY(StovikContext call, CallContext(std::move(ctx), options));
  return api::GetObjectWithArgs(*this, bucket, object, &call, args, options);
}

base::Result<api::GetObjectResult> Client::BasicGetObject(
    const std::string& bucket, const std::string& object) {
  // Leaves params and ranges to the defaults declared for GetObject.
  return GetObject(bucket, object);
}

base::Status Client::BasicGetObjectToFile(const std::string& bucket,
                                          const std::string& object,
                                          const std::string& path) {
  return GetToFile(std::nullopt, bucket, object, path);
}

base::Status Client::GetObjectToFileWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, const std::string& path) {
  return GetToFile(std::move(ctx), bucket, object, path);
}

// Shared by both download-to-file methods. The request is made first and the file is opened only
// once it has succeeded, so a failed request leaves an existing file at path untouched. Success
// means that exactly ContentLength bytes were written and the file closed without error.
base::Status Client::GetToFile(std::optional<base::Context> ctx,
                               const std::string& bucket,
                               const std::string& object,
                               const std::string& path) {
  TRY(api::GetObjectResult got,
      GetObjectWithContext(std::move(ctx), bucket, object));
  // Closes the response body on every way out of the function, including a failed open and the
  // early returns inside the loop. It holds its own shared reference, so the body is still alive
  // when the destructor runs. The result of that close is ignored, since a destructor has no way
  // to return it.
  struct Closer {
    std::shared_ptr<util::Reader> body;
    ~Closer() {
      if (body) (void)util::CloseIfCloser(body.get());
    }
  } closer{got.Body};
  // O_TRUNC matters when the path already exists: without it, a shorter download would leave the
  // tail of the old contents behind. The mode 0644 applies only to a newly created file and is
  // reduced by the process umask. O_CLOEXEC keeps the descriptor from leaking into programs
  // started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Failf("open {}: {}", path, std::strerror(errno));
  util::File file(fd, path);
  int64_t written = 0;
  // A null body skips the loop with written still 0. That passes the length check only when
  // ContentLength is 0, and the result is then an empty file.
  if (got.Body) {
    std::vector<char> buf(1 << 16);
    while (written < got.ContentLength) {
      // Limits each read to what is still owed. With a ContentLength of 150000 and full reads, the
      // sizes asked for are 65536, 65536 and 18928, and nothing past the announced length is
      // requested. The minimum is taken in int64_t so that large lengths are not narrowed before
      // the comparison.
      size_t want = size_t(
          std::min<int64_t>(int64_t(buf.size()), got.ContentLength - written));
      auto n = got.Body->Read(buf.data(), want);
      if (!n) {
        // End of data is not an error at this point. Leaving the loop lets the length check
        // decide, so a body that ends early is reported as a size mismatch, while other read
        // errors are returned as they are.
        if (n.error().Is(base::kEof)) break;
        return base::Fail(n.error());
      }
      // Progress is counted from what the write reports, not from what was read, so the final
      // check speaks for the file rather than the network.
      TRY(size_t w, file.Write(buf.data(), *n));
      written += int64_t(w);
    }
  }
  if (written != got.ContentLength)
    return base::Fail(
        "written content size does not match the response content");
  // The close result is returned because a write error can surface only at close; dropping it
  // would report success for a file that was not fully stored.
  return file.Close();
}

// --- Metadata, preflight, select ---

base::Result<api::GetObjectMetaResult> Client::GetObjectMeta(
    const std::string& bucket, const std::string& object,
    const std::vector<Option>& options) {
  // The options go both into the context and into the api call, as in GetObjectWithArgs.
  TRY(StovikContext call, CallContext(std::nullopt, options));
  return api::GetObjectMeta(*this, bucket, object, &call, options);
}

base::Result<api::GetObjectMetaResult> Client::GetObjectMetaWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, const std::vector<Option>& options) {
  // The options influence only the context here; the api call gets an empty list.
  TRY(StovikContext call, CallContext(std::move(ctx), options));
  return api::GetObjectMeta(*this, bucket, object, &call, {});
}

base::Result<api::OptionsObjectResult> Client::OptionsObject(
    const std::string& bucket, const std::string& object,
    const api::OptionsObjectArgs* args, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::OptionsObject(*this, bucket, object, args, &call, options);
}

base::Result<api::SelectObjectResult> Client::SelectObject(
    const std::string& bucket, const std::string& object,
    const api::SelectObjectArgs* args, const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::SelectObject(*this, bucket, object, args, &call, options);
}

base::Result<api::SelectObjectResult> Client::SelectObjectWithContext(
    std::optional<base::Context> ctx, const std::string& bucket,
    const std::string& object, const api::SelectObjectArgs* args) {
  StovikContext call = NewStovikContext(std::move(ctx));
  return api::SelectObject(*this, bucket, object, args, &call, {});
}

// --- Deletion ---

base::Status Client::DeleteObject(const std::string& bucket,
                                  const std::string& object,
                                  const std::vector<Option>& options) {
  // An empty version id means that no particular version was named. Sharing the code below keeps
  // both kinds of deletion on one path.
  return DeleteObjectVersion(bucket, object, "", options);
}

base::Status Client::DeleteObjectVersion(const std::string& bucket,
                                         const std::string& object,
                                         const std::string& versionId,
                                         const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteObject(*this, bucket, object, versionId, &call, options);
}

base::Result<api::DeleteMultipleObjectsResult> Client::DeleteMany(
    const std::string& bucket, base::Result<std::shared_ptr<Body>> body,
    const std::vector<Option>& options) {
  // The body arrives as a Result so that callers can pass a body factory's return value straight
  // in. A failed factory call is unwrapped here and returned before a context is made or a request
  // sent.
  TRY(auto b, std::move(body));
  StovikContext call = NewStovikContext();
  return api::DeleteMultipleObjects(*this, bucket, std::move(b), &call,
                                    options);
}

base::Result<api::DeleteMultipleObjectsResult> Client::DeleteMultipleObjects(
    const std::string& bucket, std::shared_ptr<Body> body,
    const std::vector<Option>& options) {
  // The plain pointer converts to a successful Result, so the check in DeleteMany always passes
  // for this caller.
  return DeleteMany(bucket, std::move(body), options);
}

base::Result<api::DeleteMultipleObjectsResult>
Client::DeleteMultipleObjectsFromString(const std::string& bucket,
                                        std::string json,
                                        const std::vector<Option>& options) {
  // The string is used as the body without being parsed, so its JSON must already be in the form
  // the service expects.
  return DeleteMany(bucket, nimbra::NewBodyFromString(std::move(json)),
                    options);
}

base::Result<api::DeleteMultipleObjectsResult>
Client::DeleteMultipleObjectsFromStruct(
    const std::string& bucket, const api::DeleteMultipleObjectsArgs& args,
    const std::vector<Option>& options) {
  // Serialization can fail separately from building the body. Its error returns here, while a body
  // error travels inside the Result and is returned by DeleteMany.
  TRY(std::string json, nimbra::Marshal(api::ToJson(args)));
  return DeleteMany(bucket, nimbra::NewBodyFromBytes(std::move(json)), options);
}

base::Result<api::DeleteMultipleObjectsResult>
Client::DeleteMultipleObjectsFromKeyList(const std::string& bucket,
                                         const std::vector<std::string>& keys,
                                         const std::vector<Option>& options) {
  // An empty list is refused locally, so no request is sent for it. The struct, string and body
  // variants make no such check.
  if (keys.empty()) return base::Fail("the key list to be deleted is empty");
  api::DeleteMultipleObjectsArgs args;
  // Objects has to be given a value before it can be filled, since the loop below reaches through
  // it with the arrow operator. The keys "a" and "b" become two entries in that order; repeated
  // keys are kept as separate entries.
  args.Objects.emplace();
  for (const auto& k : keys) args.Objects->push_back({k});
  return DeleteMultipleObjectsFromStruct(bucket, args, options);
}

// --- ACLs ---

base::Status Client::PutAcl(const std::string& bucket,
                            const std::string& object,
                            const std::string& canned,
                            base::Result<std::shared_ptr<Body>> body,
                            const std::vector<std::string>& read,
                            const std::vector<std::string>& full,
                            const std::vector<Option>& options) {
  // Every ACL-writing method here comes through this function and supplies one of four inputs: a
  // canned name, a body, read ids or full-control ids, leaving the others empty. The body is a
  // Result for the same reason as in DeleteMany, and a failed one stops the call here.
  TRY(auto b, std::move(body));
  StovikContext call = NewStovikContext();
  // The read list precedes the full-control list. They have the same type, so swapping them would
  // compile and grant the wrong permission.
  return api::PutObjectAcl(*this, bucket, object, canned, std::move(b), read,
                           full, &call, options);
}

base::Status Client::PutObjectAcl(const std::string& bucket,
                                  const std::string& object,
                                  std::shared_ptr<Body> aclBody,
                                  const std::vector<Option>& options) {
  return PutAcl(bucket, object, "", std::move(aclBody), {}, {}, options);
}

base::Status Client::PutObjectAclFromCanned(
    const std::string& bucket, const std::string& object,
    const std::string& cannedAcl, const std::vector<Option>& options) {
  // The empty pointer is a successful Result holding no body, which is different from a failed
  // one: PutAcl goes on and sends the canned name.
  return PutAcl(bucket, object, cannedAcl, std::shared_ptr<Body>(), {}, {},
                options);
}

base::Status Client::PutObjectAclGrantRead(
    const std::string& bucket, const std::string& object,
    const std::vector<std::string>& ids) {
  // The ids go into the read position, with the full-control list left empty. Neither grant method
  // takes options, so an empty list is passed on.
  return PutAcl(bucket, object, "", std::shared_ptr<Body>(), ids, {}, {});
}

base::Status Client::PutObjectAclGrantFullControl(
    const std::string& bucket, const std::string& object,
    const std::vector<std::string>& ids) {
  // Differs from PutObjectAclGrantRead only in which of the two lists carries the ids.
  return PutAcl(bucket, object, "", std::shared_ptr<Body>(), {}, ids, {});
}

base::Status Client::PutObjectAclFromFile(const std::string& bucket,
                                          const std::string& object,
                                          const std::string& aclFile,
                                          const std::vector<Option>& options) {
  // A file that cannot be loaded gives a failed Result, and PutAcl returns that error without
  // sending a request.
  return PutAcl(bucket, object, "", nimbra::NewBodyFromFile(aclFile), {}, {},
                options);
}

base::Status Client::PutObjectAclFromString(
    const std::string& bucket, const std::string& object, std::string aclJson,
    const std::vector<Option>& options) {
  return PutAcl(bucket, object, "",
                nimbra::NewBodyFromString(std::move(aclJson)), {}, {}, options);
}

base::Status Client::PutObjectAclFromStruct(
    const std::string& bucket, const std::string& object,
    const api::PutObjectAclArgs& args, const std::vector<Option>& options) {
  // Two steps can fail here: serialization returns at once, and body creation is left for PutAcl
  // to report.
  TRY(std::string json, nimbra::Marshal(api::ToJson(args)));
  return PutAcl(bucket, object, "", nimbra::NewBodyFromBytes(std::move(json)),
                {}, {}, options);
}

base::Result<api::GetObjectAclResult> Client::GetObjectAcl(
    const std::string& bucket, const std::string& object,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::GetObjectAcl(*this, bucket, object, &call, options);
}

base::Status Client::DeleteObjectAcl(const std::string& bucket,
                                     const std::string& object,
                                     const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteObjectAcl(*this, bucket, object, &call, options);
}

// --- Restore, links, tags ---

base::Status Client::RestoreObject(const std::string& bucket,
                                   const std::string& object, int days,
                                   const std::string& tier,
                                   const std::vector<Option>& options) {
  // Both checks run before any request, with the tier first, so a call with an unknown tier and 0
  // days reports the tier. The smallest accepted number of days is 1.
  if (!api::VALID_RESTORE_TIER().contains(tier))
    return base::Fail("invalid restore tier");
  if (days <= 0) return base::Fail("invalid restore days");
  StovikContext call = NewStovikContext();
  // The api function takes the tier before the days, the reverse of this method's parameters.
  return api::RestoreObject(*this, bucket, object, tier, days, &call, options);
}

base::Result<std::string> Client::GetSymlink(
    const std::string& bucket, const std::string& link,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  // Takes the link's own name, not the target's, and returns a string on success.
  return api::GetObjectSymlink(*this, bucket, link, &call, options);
}

base::Status Client::PutObjectTag(const std::string& bucket,
                                  const std::string& object,
                                  const api::PutObjectTagArgs& args,
                                  const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  // The args are a reference here, so unlike the methods that take a pointer, this one cannot be
  // called without them.
  return api::PutObjectTag(*this, bucket, object, args, &call, options);
}

base::Result<std::map<std::string, base::Json>> Client::GetObjectTag(
    const std::string& bucket, const std::string& object,
    const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  // The tags come back as a map to raw JSON values rather than a typed struct, so callers must
  // check the type of each value they read.
  return api::GetObjectTag(*this, bucket, object, &call, options);
}

base::Status Client::DeleteObjectTag(const std::string& bucket,
                                     const std::string& object,
                                     const std::vector<Option>& options) {
  StovikContext call = NewStovikContext();
  return api::DeleteObjectTag(*this, bucket, object, &call, options);
}

// --- Presigned addresses ---

std::string Client::GeneratePresignedUrl(
    const std::string& bucket, const std::string& object, int expireInSeconds,
    const std::string& method,
    const std::map<std::string, std::string>* headers,
    const std::map<std::string, std::string>* params) {
  // Returns a plain string with no error channel. The signer is dereferenced, so core_->Signer
  // must be set before this is called. The headers come before the method in the internal
  // function, unlike in this signature. The final false selects the ordinary address form rather
  // than path style.
  return api::GeneratePresignedUrlInternal(
      GetNimbraClientConfig(), *core_->Signer, bucket, object, expireInSeconds,
      headers, method, params, false);
}

std::string Client::GeneratePresignedUrlPathStyle(
    const std::string& bucket, const std::string& object, int expireInSeconds,
    const std::string& method,
    const std::map<std::string, std::string>* headers,
    const std::map<std::string, std::string>* params) {
  // The same call with the last flag true, which is the only difference from GeneratePresignedUrl.
  // A change to the arguments of one belongs in the other too.
  return api::GeneratePresignedUrlInternal(
      GetNimbraClientConfig(), *core_->Signer, bucket, object, expireInSeconds,
      headers, method, params, true);
}

std::string Client::BasicGeneratePresignedUrl(const std::string& bucket,
                                              const std::string& object,
                                              int expireInSeconds) {
  // The empty method is passed along as it is, and headers and params take their declared
  // defaults.
  return GeneratePresignedUrl(bucket, object, expireInSeconds, "");
}

}  // namespace cloudsdk::services::stovik
