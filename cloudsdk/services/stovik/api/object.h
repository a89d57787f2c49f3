// Object-storage operations that write object content: put, append, the
// browser-form post, copy, fetch and symbolic links. Each takes the SDK
// client, the bucket and key, its arguments (may be absent), the per-call
// context (absent: the default one) and call options.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cloudsdk/nimbra/body.h"
#include "cloudsdk/nimbra/client.h"
#include "cloudsdk/services/stovik/api/options.h"
#include "cloudsdk/services/stovik/api/pipeline.h"

namespace cloudsdk::services::stovik::api {

// Empty strings and zeros stand for values that were not given. PutObject also accepts a null
// pointer in place of the whole struct.
struct PutObjectArgs {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentMD5;
  std::string ContentType;
  // Zero sends the whole body, a smaller value than the body size sends only that many bytes from
  // its start, and a larger one is refused.
  int64_t ContentLength = 0;
  std::string Expires;
  std::map<std::string, std::string> UserMeta;
  std::string ContentSha256;
  std::string ContentCrc32;
  std::string StorageClass;
  // A value starting with "callback" makes PutObject read the response body into CallbackResult.
  std::string Process;
  std::string CannedAcl;
  std::string ObjectTagging;
  // Zero asks for no limit; a positive value outside the accepted range is refused before sending.
  int64_t TrafficLimit = 0;
  std::string ContentCrc32c;
  bool ContentCrc32cFlag = false;
  int ObjectExpires = 0;
  std::string ContentEncoding;
  bool ForbidOverwrite = false;
  SSEHeaders Encryption;
  std::string ContentCrc64ECMA;
  std::string IfMatch;
  std::string IfNoneMatch;
};

// Stays empty unless Process asked for a callback and the answer had one.
struct CallbackResult {
  std::string Result;  // "result"
};

// Apart from Callback, which comes from the JSON body, the fields are read from response headers.
struct PutObjectResult {
  CallbackResult Callback;  // "callback"
  std::string ContentCrc32;
  std::string ContentCrc32c;
  std::string StorageClass;
  std::string VersionId;
  std::string ServerSideEncryption;
  std::string ContentCrc64ECMA;
};

struct PutObjectOutput {
  std::string ETag;
  PutObjectResult Result;
};

struct AppendObjectArgs {
  // Position to append at. Zero is left out of the request and a negative value is refused.
  int64_t Offset = 0;
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentMD5;
  std::string ContentType;
  std::string Expires;
  std::map<std::string, std::string> UserMeta;
  std::string ContentSha256;
  std::string ContentCrc32;
  std::string StorageClass;
  int64_t TrafficLimit = 0;
  std::string ContentCrc32c;
  bool ContentCrc32cFlag = false;
  int ObjectExpires = 0;
  std::string ContentEncoding;
  std::string ContentCrc64ECMA;
};

struct AppendObjectResult {
  std::string ContentMD5;
  // Meant to be passed as Offset in the next append to the same object.
  int64_t NextAppendOffset = 0;
  std::string ContentCrc32;
  std::string ETag;
  std::string ContentCrc32c;
  std::string ContentCrc64ECMA;
};

// Values for the signed policy. PostObject fails if the pointer is null.
struct PostObjectArgs {
  // Added to the current time to get the end of the policy, so it must be set: zero gives a policy
  // that ends as soon as it is made.
  std::chrono::seconds Expiration{0};
  // Both bounds are always written to the policy, so leaving them alone gives a range from 0 to 0.
  int64_t ContentLengthLower = 0;
  int64_t ContentLengthUpper = 0;
};

struct PostObjectResult {
  std::string ETag;
  std::string ContentMD5;
  std::string ContentCrc32;
};

struct CopyObjectArgs {
  ObjectMeta Meta;
  // "copy", "replace" or empty; other values make the call fail.
  std::string MetadataDirective;
  // This and the next three are conditions on the source object, not on the one being written.
  std::string IfMatch;
  std::string IfNoneMatch;
  std::string IfModifiedSince;
  std::string IfUnmodifiedSince;
  int64_t TrafficLimit = 0;
  std::string CannedAcl;
  // Unlike MetadataDirective, a value other than "copy" or "replace" is ignored without an error.
  std::string TaggingDirective;
  std::string ObjectTagging;
  std::string ContentCrc32c;
  bool ContentCrc32cFlag = false;
  int ObjectExpires = 0;
  std::string ContentCrc64ECMA;
  // Added to the source as its versionId; empty names no version.
  std::string SrcVersionId;
};

// A result that reaches the caller has an empty Code, because CopyObject returns an error
// otherwise.
struct CopyObjectResult {
  std::string LastModified;  // "lastModified"
  std::string ETag;          // "eTag"
  std::string VersionId;     // "versionId"
  std::string Code;          // "code", left out when empty
  std::string Message;       // "message", left out when empty
  std::string RequestId;     // "requestId", left out when empty
};

struct FetchObjectArgs {
  // "sync", "async" or empty; other values are refused.
  std::string FetchMode;
  std::string StorageClass;
  std::string FetchCallBackAddress;
  int ObjectExpires = 0;
  std::string ContentEncoding;
};

// Check Code even when the call succeeds: FetchObject copies it here and does not treat it as a
// failure.
struct FetchObjectResult {
  std::string Code;
  std::string Message;
  std::string RequestId;
  std::string JobId;
};

struct PutSymlinkArgs {
  // Text here, unlike the bool in PutObjectArgs: empty sends no header, and other values must be
  // in the accepted set.
  std::string ForbidOverwrite;
  // "ARCHIVE" is refused for links even though other operations may take it.
  std::string StorageClass;
  std::map<std::string, std::string> UserMeta;
  // Sent only when set.
  std::string SymlinkBucket;
  std::string ContentType;
};

// A null `body` is refused, with or without arguments.
base::Result<PutObjectOutput> PutObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    std::shared_ptr<nimbra::Body> body, const PutObjectArgs* args,
    const StovikContext* ctx, const std::vector<Option>& options);

// A null `content` is refused before anything is sent.
base::Result<AppendObjectResult> AppendObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    std::shared_ptr<nimbra::Body> content, const AppendObjectArgs* args,
    const StovikContext* ctx, const std::vector<Option>& options);

// `content` is read to its end; it holds the whole file to upload.
base::Result<PostObjectResult> PostObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    util::BytesReader& content, const PostObjectArgs* args,
    const StovikContext* ctx, const std::vector<Option>& options);

// `source` is "/<source bucket>/<source key>".
base::Result<CopyObjectResult> CopyObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& source, const CopyObjectArgs* args,
    const StovikContext* ctx, const std::vector<Option>& options);

// `source` must not be empty and is sent unchanged.
base::Result<FetchObjectResult> FetchObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& source, const FetchObjectArgs* args,
    const StovikContext* ctx, const std::vector<Option>& options);

// `link` is the key that gets created and `target` is what it points to. Both are strings, so the
// compiler does not notice if they are swapped.
base::Status PutObjectSymlink(nimbra::Client& cli, const std::string& bucket,
                              const std::string& target,
                              const std::string& link,
                              const PutSymlinkArgs* args,
                              const StovikContext* ctx,
                              const std::vector<Option>& options);

}  // namespace cloudsdk::services::stovik::api
