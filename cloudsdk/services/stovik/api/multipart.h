// Multipart upload operations of the object-storage service: start an
// upload, send parts (from a body, from bytes or copied from another
// object's byte range), complete or abort it, and list its parts and a
// bucket's unfinished uploads. None cleans up after a failure: a started
// upload stays open until it is completed or aborted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "cloudsdk/nimbra/body.h"
#include "cloudsdk/nimbra/client.h"
#include "cloudsdk/services/stovik/api/bucket.h"
#include "cloudsdk/services/stovik/api/object.h"
#include "cloudsdk/services/stovik/api/options.h"
#include "cloudsdk/services/stovik/api/pipeline.h"

namespace cloudsdk::services::stovik::api {

struct InitiateMultipartUploadArgs {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string Expires;
  std::string StorageClass;
  std::string ObjectTagging;
  std::string TaggingDirective;
  std::string CannedAcl;
  std::string CopySource;
  std::vector<std::string> GrantRead;
  std::vector<std::string> GrantFullControl;
  int ObjectExpires = 0;
  std::string ContentEncoding;
  // Sent as conditional headers, as the completion does.
  std::string IfMatch;
  std::string IfNoneMatch;
};

struct InitiateMultipartUploadResult {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
};

struct UploadPartArgs {
  std::string ContentMD5;
  std::string ContentSha256;
  std::string ContentCrc32;
  int64_t TrafficLimit = 0;
  std::string ContentCrc32c;
  bool ContentCrc32cFlag = false;
  std::string ContentCrc64ECMA;
};

struct UploadPartCopyArgs {
  std::string SourceRange;
  std::string IfMatch;
  std::string IfNoneMatch;
  std::string IfModifiedSince;
  std::string IfUnmodifiedSince;
  int64_t TrafficLimit = 0;
  std::string ContentCrc32c;
  bool ContentCrc32cFlag = false;
  std::string ContentCrc64ECMA;
};

struct UploadInfoType {
  int PartNumber = 0;  // "partNumber"
  std::string ETag;    // "eTag"
};

struct CompleteMultipartUploadArgs {
  std::optional<std::vector<UploadInfoType>> Parts;  // "parts"
  // Not in the JSON; sent as headers.
  std::map<std::string, std::string> UserMeta;
  std::string Process;
  std::string ContentCrc32;
  std::string ContentCrc32c;
  bool ContentCrc32cFlag = false;
  int ObjectExpires = 0;
  std::string ContentCrc64ECMA;
  std::string IfMatch;
  std::string IfNoneMatch;
};

struct CompleteMultipartUploadResult {
  std::string Location;
  std::string Bucket;
  std::string Key;
  std::string ETag;
  // From response headers.
  std::string ContentCrc32;
  std::string ContentCrc32c;
  std::string VersionId;
  std::string ContentCrc64ECMA;
};

struct ListPartsArgs {
  int MaxParts = 0;
  std::string PartNumberMarker;
};

struct ListPartType {
  int PartNumber = 0;
  std::string LastModified;
  std::string ETag;
  int64_t Size = 0;
};

struct ListPartsResult {
  std::string Bucket;
  std::string Key;
  std::string UploadId;
  std::string Initiated;
  OwnerType Owner;
  std::string StorageClass;
  int PartNumberMarker = 0;
  int NextPartNumberMarker = 0;
  int MaxParts = 0;
  bool IsTruncated = false;
  std::vector<ListPartType> Parts;
};

struct ListMultipartUploadsArgs {
  std::string Delimiter;
  std::string KeyMarker;
  int MaxUploads = 0;
  std::string Prefix;
};

struct ListMultipartUploadsType {
  std::string Key;
  std::string UploadId;
  OwnerType Owner;
  std::string Initiated;
  std::string StorageClass;
};

struct ListMultipartUploadsResult {
  std::string Bucket;
  std::vector<PrefixType> CommonPrefixes;
  std::string Delimiter;
  std::string Prefix;
  bool IsTruncated = false;
  std::string KeyMarker;
  int MaxUploads = 0;
  std::string NextKeyMarker;
  std::vector<ListMultipartUploadsType> Uploads;
};

// {"parts":[{"partNumber":..,"eTag":..},..]} (null when never given).
base::OrderedJson ToJson(const CompleteMultipartUploadArgs& a);

base::Result<InitiateMultipartUploadResult> InitiateMultipartUpload(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& contentType, const InitiateMultipartUploadArgs* args,
    const StovikContext* ctx, const std::vector<Option>& options);
// The part's ETag.
base::Result<std::string> UploadPart(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& uploadId, int partNumber,
    std::shared_ptr<nimbra::Body> content, const UploadPartArgs* args,
    const StovikContext* ctx, const std::vector<Option>& options);
// An absent byte list (nullopt) is refused; an empty one is a 0-byte part.
base::Result<std::string> UploadPartFromBytes(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& uploadId, int partNumber,
    std::optional<std::string> content, const UploadPartArgs* args,
    const StovikContext* ctx, const std::vector<Option>& options);
// Note the part number before the upload id.
base::Result<CopyObjectResult> UploadPartCopy(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& source, int partNumber, const std::string& uploadId,
    const UploadPartCopyArgs* args, const StovikContext* ctx,
    const std::vector<Option>& options);
// On a CRC-32C difference both the result and the error are returned.
struct CompleteOutcome {
  std::optional<CompleteMultipartUploadResult> Result;
  std::optional<base::Error> Error;
};
CompleteOutcome CompleteMultipartUpload(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& uploadId, std::shared_ptr<nimbra::Body> body,
    const CompleteMultipartUploadArgs* args, const StovikContext* ctx,
    const std::vector<Option>& options);
base::Status AbortMultipartUpload(nimbra::Client& cli,
                                  const std::string& bucket,
                                  const std::string& object,
                                  const std::string& uploadId,
                                  const StovikContext* ctx,
                                  const std::vector<Option>& options);
base::Result<ListPartsResult> ListParts(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& uploadId, const ListPartsArgs* args,
    const StovikContext* ctx, const std::vector<Option>& options);
base::Result<ListMultipartUploadsResult> ListMultipartUploads(
    nimbra::Client& cli, const std::string& bucket,
    const ListMultipartUploadsArgs* args, const StovikContext* ctx,
    const std::vector<Option>& options);

}  // namespace cloudsdk::services::stovik::api
