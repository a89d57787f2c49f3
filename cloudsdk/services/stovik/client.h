// The object-storage client: a core SDK client configured for the service,
// the settings every call starts from, and one method per operation. Each
// method makes a fresh per-call context from the client's settings, applies
// the call's client options, builds the body and calls the operation with
// the client itself as the SDK's Client.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloudsdk/nimbra/client.h"
#include "cloudsdk/services/stovik/api/bucket.h"
#include "cloudsdk/services/stovik/api/bucket_setting.h"
#include "cloudsdk/services/stovik/api/multipart.h"
#include "cloudsdk/services/stovik/api/object.h"
#include "cloudsdk/services/stovik/api/object_read.h"

namespace cloudsdk::services::stovik {

using api::CompleteMultipartUploadArgs;
using api::CompleteMultipartUploadResult;
using api::InitiateMultipartUploadArgs;
using api::InitiateMultipartUploadResult;
using api::Option;
using api::PostObjectArgs;
using api::PostObjectResult;
using api::PutObjectArgs;
using api::PutObjectResult;
using api::StovikContext;
using api::UploadPartArgs;
using api::UploadPartCopyArgs;

// Optional arguments of ParallelCopy: the first group goes into the
// upload's start, the second into its completion.
struct MultiCopyObjectArgs {
  // An empty string is the unset state of the text fields in this record.
  std::string StorageClass;
  std::string ObjectTagging;
  std::string TaggingDirective;
  std::string ContentCrc32;
  std::string ContentCrc32c;
  // A switch, separate from the ContentCrc32c text above: one asks for the checksum, the other
  // carries a value.
  bool ContentCrc32cFlag = false;
  std::string CannedAcl;
  // A list, so that several grantees can be named; empty means none were given.
  std::vector<std::string> GrantRead;
  std::vector<std::string> GrantFullControl;
  // Starts at 0, which cannot be told apart from a caller who sets 0.
  int ObjectExpires = 0;
  // Optional, so absent metadata and an empty map stay two different states.
  std::optional<std::map<std::string, std::string>> UserMeta;
  std::string ContentCrc64ECMA;
};

// Part size and count of the transfers (part numbers from 1).
struct PartPlan {
  // Size in bytes of a regular part. When the size does not divide evenly, the last part is the
  // shorter one.
  int64_t PartSize = 0;
  // Number of parts, which is also the highest part number because numbering begins at 1.
  int64_t Parts = 0;
};
// The large-file upload's rule, the parallel upload's, the download's and
// the parallel copy's.
PartPlan SuperFileUploadPlan(int64_t size, int64_t multipartSize);
// Takes the wanted part size as an argument and not from a client, so the rule can be worked out
// without one. Use the plan that belongs to the transfer: the rules are kept apart on purpose by
// having a function each.
PartPlan ParallelUploadPlan(int64_t size, int64_t multipartSize);
// Has the same inputs as the two upload plans; the size here is that of the remote object.
PartPlan DownloadPlan(int64_t size, int64_t multipartSize);
// Takes only the object size, so a client's MultipartSize has no influence on how a copy is
// divided.
PartPlan ParallelCopyPlan(int64_t size);

// Input of NewClientWithConfig, which copies most fields unchanged into the core configuration.
// PathStyleEnable and ApiVersion go to the client's Settings instead. Changing this record after
// the client is made does not change the client, except through objects the two share by pointer.
struct StovikClientConfiguration {
  // Set both keys or neither: one alone makes NewClientWithConfig fail, and two empty ones give an
  // anonymous client.
  std::string Ak;
  std::string Sk;
  // A host, optionally led by "https://" or "http://"; empty: the default
  // endpoint (KESTOV_ENDPOINT_STOVIK, else the build's default).
  std::string Endpoint;
  // Off in this record but on in NewClient, so moving from NewClient to a configuration changes
  // the redirect behaviour unless this is set.
  bool RedirectDisabled = false;
  // Becomes the starting value for each call's context and matters on a regional storage host,
  // where it keeps the bucket in the URI.
  bool PathStyleEnable = false;
  // Passed on to the core configuration as given.
  bool DisableKeepAlives = false;
  // Certificates are verified whatever this says; setting it is logged.
  bool NoVerifySSL = false;
  // False does not guarantee a shared HTTP client: setting HTTPClient or a rate limit selects the
  // exclusive construction as well.
  bool ExclusiveHTTPClient = false;
  // Null selects the default storage policy, and the pointer is then filled in here. The policy is
  // const and held by shared pointer, so several clients can use the same one.
  std::shared_ptr<const nimbra::RetryPolicy> retryPolicy;
  // The time limits from here on are optional: an absent one is handed to the core as absent,
  // which is different from a limit of zero.
  std::optional<http::Duration> DialTimeout;
  std::optional<http::Duration> KeepAlive;
  std::optional<http::Duration> ReadTimeout;
  std::optional<http::Duration> WriteTimeOut;
  // Covers the TLS handshake alone, apart from DialTimeout, so each can be set without the other.
  std::optional<http::Duration> TLSHandshakeTimeout;
  std::optional<http::Duration> IdleConnectionTimeout;
  std::optional<http::Duration> ResponseHeaderTimeout;
  // Also replaces the default connection limit of the core, after conversion to milliseconds; when
  // absent, that default stays.
  std::optional<http::Duration> HTTPClientTimeout;
  // Shared with the caller, so it stays alive as long as either side holds it. Setting it selects
  // the exclusive construction.
  std::shared_ptr<http::HTTPClient> HTTPClient;
  // As an example, 1024 stands for 1 MiB per second. Being present is what selects the exclusive
  // client, whatever the number.
  std::optional<int64_t> UploadRatelimit;    // KiB per second
  std::optional<int64_t> DownloadRatelimit;  // KiB per second
  // The text is not checked when the client is made: a value other than "v2", such as "V2", ends
  // up with the plain send.
  std::string ApiVersion;                    // "v1" (empty) or "v2"
};

// The region of the default endpoint.
inline constexpr char DEFAULT_REGION[] = "bj";

// The default endpoint: KESTOV_ENDPOINT_STOVIK when set, else the build's
// default origin.
base::Result<std::string> DefaultEndpoint();

// Objects come from the two factories, since the constructor is private, and are held by shared
// pointer. The class is itself a nimbra::Client, so an api function can send through it without
// knowing the storage client. Settings and the transfer limits are public and have no lock, so set
// them before calls run at the same time.
class Client : public nimbra::Client {
 public:
  // Signed with the two keys (both empty: anonymous), redirects off, an HTTP
  // client of its own, the object-storage retry policy, "v1".
  static base::Result<std::shared_ptr<Client>> NewClient(
      const std::string& ak, const std::string& sk,
      const std::string& endpoint);
  // Writes the defaults of retryPolicy and ApiVersion back into `config`.
  static base::Result<std::shared_ptr<Client>> NewClientWithConfig(
      StovikClientConfiguration& config);

  // A call context from the client's settings with `ctx` (background when
  // absent) and Content-MD5 off.
  StovikContext NewStovikContext(std::optional<base::Context> ctx = {}) const;

  // --- Core methods, passed to the embedded client ---
  const nimbra::NimbraClientConfiguration& GetNimbraClientConfig()
      const override;
  // The request and response are raw pointers that stay owned by the caller and must live until
  // the send returns.
  base::Status SendRequest(nimbra::NimbraRequest* request,
                           nimbra::NimbraResponse* response) override;
  // The bytes are passed as a view, so the caller's buffer must stay unchanged for the whole call.
  base::Status SendRequestFromBytes(nimbra::NimbraRequest* request,
                                    nimbra::NimbraResponse* response,
                                    std::string_view bytes) override;
  // The replaying counterpart of SendRequest, chosen for a call whose context has ApiVersion "v2".
  base::Status SendRequestV2(nimbra::NimbraRequest* request,
                             nimbra::NimbraResponse* response) override;

  // --- Put and post ---
  base::Result<std::string> PutObject(const std::string& bucket,
                                      const std::string& object,
                                      std::shared_ptr<nimbra::Body> body,
                                      const PutObjectArgs* args,
                                      const std::vector<Option>& options = {});
  // The context given here is bound to the request, and an absent one means the background
  // context. Options affect the call context only; the operation itself receives none.
  base::Result<std::string> PutObjectWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, std::shared_ptr<nimbra::Body> body,
      const PutObjectArgs* args, const std::vector<Option>& options = {});
  // PutObject with null args, for an upload that needs nothing beyond the content.
  base::Result<std::string> BasicPutObject(
      const std::string& bucket, const std::string& object,
      std::shared_ptr<nimbra::Body> body,
      const std::vector<Option>& options = {});
  // Takes the bytes by value: pass an rvalue to avoid a copy, since the string is moved on into
  // the body. The body can be replayed, which a resend to the backup endpoint requires.
  base::Result<std::string> PutObjectFromBytes(
      const std::string& bucket, const std::string& object, std::string bytes,
      const PutObjectArgs* args, const std::vector<Option>& options = {});
  // Differs from PutObjectFromBytes in two ways: the caller's context is used, and the operation
  // gets no options of its own.
  base::Result<std::string> PutObjectFromBytesWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, std::string bytes, const PutObjectArgs* args,
      const std::vector<Option>& options = {});
  // Same path as the bytes form but with the string body maker, so the text can be replayed after
  // a failure.
  base::Result<std::string> PutObjectFromString(
      const std::string& bucket, const std::string& object, std::string text,
      const PutObjectArgs* args, const std::vector<Option>& options = {});
  // An absent context is replaced by the background one before the body is built.
  base::Result<std::string> PutObjectFromStringWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, std::string text, const PutObjectArgs* args,
      const std::vector<Option>& options = {});
  // Returns just the ETag; use the callback form when the rest of the output is needed.
  base::Result<std::string> PutObjectFromFile(
      const std::string& bucket, const std::string& object,
      const std::string& file_name, const PutObjectArgs* args,
      const std::vector<Option>& options = {});
  // Options are applied before the file is touched, so a refused option is reported even if the
  // file is missing.
  base::Result<std::string> PutObjectFromFileWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, const std::string& file_name,
      const PutObjectArgs* args, const std::vector<Option>& options = {});
  // The reader is borrowed for the duration of the call and is read without a known size. Its
  // position afterwards should not be relied on.
  base::Result<std::string> PutObjectFromStream(
      const std::string& bucket, const std::string& object,
      util::Reader& reader, const PutObjectArgs* args,
      const std::vector<Option>& options = {});
  // As with the other context forms, options reach the call context but not the operation.
  base::Result<std::string> PutObjectFromStreamWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, util::Reader& reader,
      const PutObjectArgs* args, const std::vector<Option>& options = {});
  // Returns the whole PutObjectOutput, of which PutObjectFromFile keeps the ETag alone.
  base::Result<api::PutObjectOutput> PutObjectFromFileWithCallback(
      const std::string& bucket, const std::string& object,
      const std::string& file_name, const PutObjectArgs* args,
      const std::vector<Option>& options = {});
  // The fuller form behind PutObject. Options go to both the context and the operation.
  base::Result<api::PutObjectOutput> PutObjectWithCallback(
      const std::string& bucket, const std::string& object,
      std::shared_ptr<nimbra::Body> body, const PutObjectArgs* args,
      const std::vector<Option>& options = {});

  // The post forms end in one routine that sends from a memory buffer, so they share its handling
  // of options and have no variant with a context.
  base::Result<PostObjectResult> PostObjectFromBytes(
      const std::string& bucket, const std::string& object, std::string bytes,
      const PostObjectArgs* args, const std::vector<Option>& options = {});
  // Takes the text by value and moves it into the buffer, so an rvalue argument costs no copy.
  base::Result<PostObjectResult> PostObjectFromString(
      const std::string& bucket, const std::string& object, std::string text,
      const PostObjectArgs* args, const std::vector<Option>& options = {});
  // The file is read completely into memory first; for large files prefer a put or a multipart
  // upload.
  base::Result<PostObjectResult> PostObjectFromFile(
      const std::string& bucket, const std::string& object,
      const std::string& file_name, const PostObjectArgs* args,
      const std::vector<Option>& options = {});
  // Reads the reader to its end before sending. A read error is returned and no request is made.
  base::Result<PostObjectResult> PostObjectFromStream(
      const std::string& bucket, const std::string& object,
      util::Reader& reader, const PostObjectArgs* args,
      const std::vector<Option>& options = {});

  // --- Read and manage objects ---
  // A download's Body belongs to the caller, who reads and closes it.
  base::Result<api::GetObjectResult> GetObject(
      const std::string& bucket, const std::string& object,
      const std::map<std::string, std::string>& params = {},
      const std::vector<int64_t>& ranges = {});
  // Takes params and ranges like GetObject, plus the caller's context. The duty to close the Body
  // is the same.
  base::Result<api::GetObjectResult> GetObjectWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object,
      const std::map<std::string, std::string>& params = {},
      const std::vector<int64_t>& ranges = {});
  // Takes a record in place of the params and ranges of the other forms, and has options as well.
  base::Result<api::GetObjectResult> GetObjectWithArgs(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, const api::GetObjectArgs* args,
      const std::vector<Option>& options = {});
  // No ranges or parameters can be given. The caller still has to close the returned Body.
  base::Result<api::GetObjectResult> BasicGetObject(const std::string& bucket,
                                                    const std::string& object);
  // Writes the object into `path` (0644 when made); a failed download leaves
  // the path alone, a short copy leaves what was written.
  base::Status BasicGetObjectToFile(const std::string& bucket,
                                    const std::string& object,
                                    const std::string& path);
  // Takes no options, so what can be chosen for this download is its context and the target path.
  base::Status GetObjectToFileWithContext(std::optional<base::Context> ctx,
                                          const std::string& bucket,
                                          const std::string& object,
                                          const std::string& path);
  // Returns a metadata record and no Body, so there is nothing for the caller to close.
  base::Result<api::GetObjectMetaResult> GetObjectMeta(
      const std::string& bucket, const std::string& object,
      const std::vector<Option>& options = {});
  // The metadata request under the caller's context; unlike GetObjectWithContext it accepts
  // options.
  base::Result<api::GetObjectMetaResult> GetObjectMetaWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, const std::vector<Option>& options = {});
  // The args record has no default, so a caller has to pass one explicitly.
  base::Result<api::OptionsObjectResult> OptionsObject(
      const std::string& bucket, const std::string& object,
      const api::OptionsObjectArgs* args,
      const std::vector<Option>& options = {});
  // The select request is described by its args, and the answer has a result type of its own, not
  // the one of a download.
  base::Result<api::SelectObjectResult> SelectObject(
      const std::string& bucket, const std::string& object,
      const api::SelectObjectArgs* args,
      const std::vector<Option>& options = {});
  // The context form has no options parameter, so call options need SelectObject.
  base::Result<api::SelectObjectResult> SelectObjectWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, const api::SelectObjectArgs* args);
  // Reports success or an error and nothing else; there is no record of what was removed.
  base::Status DeleteObject(const std::string& bucket,
                            const std::string& object,
                            const std::vector<Option>& options = {});
  // The version id comes after the object key. Both are strings, so swapped arguments still
  // compile.
  base::Status DeleteObjectVersion(const std::string& bucket,
                                   const std::string& object,
                                   const std::string& versionId,
                                   const std::vector<Option>& options = {});
  // The caller supplies the finished body. The three forms below exist to build it from text, a
  // record or plain keys.
  base::Result<api::DeleteMultipleObjectsResult> DeleteMultipleObjects(
      const std::string& bucket, std::shared_ptr<nimbra::Body> body,
      const std::vector<Option>& options = {});
  // The text is taken to be the JSON request itself; pass keys through the key-list form instead.
  base::Result<api::DeleteMultipleObjectsResult>
  DeleteMultipleObjectsFromString(const std::string& bucket, std::string json,
                                  const std::vector<Option>& options = {});
  // The record is only read during the call and can be used again for the next one.
  base::Result<api::DeleteMultipleObjectsResult>
  DeleteMultipleObjectsFromStruct(const std::string& bucket,
                                  const api::DeleteMultipleObjectsArgs& args,
                                  const std::vector<Option>& options = {});
  // "the key list to be deleted is empty" for no keys.
  base::Result<api::DeleteMultipleObjectsResult>
  DeleteMultipleObjectsFromKeyList(const std::string& bucket,
                                   const std::vector<std::string>& keys,
                                   const std::vector<Option>& options = {});
  // The body carries the access-control document. The other forms build it or use headers in its
  // place.
  base::Status PutObjectAcl(const std::string& bucket,
                            const std::string& object,
                            std::shared_ptr<nimbra::Body> aclBody,
                            const std::vector<Option>& options = {});
  // Names a canned access control by string, so no document has to be written.
  base::Status PutObjectAclFromCanned(const std::string& bucket,
                                      const std::string& object,
                                      const std::string& cannedAcl,
                                      const std::vector<Option>& options = {});
  // Takes a list of ids but no options, so the call runs with the client's own settings.
  base::Status PutObjectAclGrantRead(const std::string& bucket,
                                     const std::string& object,
                                     const std::vector<std::string>& ids);
  // Has the same parameter types as the read grant above, so choosing the wrong one of the two
  // compiles without a warning.
  base::Status PutObjectAclGrantFullControl(
      const std::string& bucket, const std::string& object,
      const std::vector<std::string>& ids);
  // Takes the path of a file holding the document, not the document; PutObjectAclFromString has
  // the same parameter types.
  base::Status PutObjectAclFromFile(const std::string& bucket,
                                    const std::string& object,
                                    const std::string& aclFile,
                                    const std::vector<Option>& options = {});
  // Takes the document text by value, so a caller that no longer needs it can move it in.
  base::Status PutObjectAclFromString(const std::string& bucket,
                                      const std::string& object,
                                      std::string aclJson,
                                      const std::vector<Option>& options = {});
  // Builds the document from a record, which spares the caller from writing JSON by hand.
  base::Status PutObjectAclFromStruct(const std::string& bucket,
                                      const std::string& object,
                                      const api::PutObjectAclArgs& args,
                                      const std::vector<Option>& options = {});
  // Gives back a GetObjectAclResult, a different type from the PutObjectAclArgs of the write, so a
  // read-change-write has to copy the fields over.
  base::Result<api::GetObjectAclResult> GetObjectAcl(
      const std::string& bucket, const std::string& object,
      const std::vector<Option>& options = {});
  // Acts on the access control of the object and not on the object, which DeleteObject removes.
  base::Status DeleteObjectAcl(const std::string& bucket,
                               const std::string& object,
                               const std::vector<Option>& options = {});
  // "invalid restore tier" (tested first), "invalid restore days".
  base::Status RestoreObject(const std::string& bucket,
                             const std::string& object, int days,
                             const std::string& tier,
                             const std::vector<Option>& options = {});
  // The second argument is the link's own key, the same as the third argument of PutSymlink.
  base::Result<std::string> GetSymlink(const std::string& bucket,
                                       const std::string& link,
                                       const std::vector<Option>& options = {});
  // Takes the tags as a record by reference, so unlike the pointer-based setters it cannot be
  // called without one.
  base::Status PutObjectTag(const std::string& bucket,
                            const std::string& object,
                            const api::PutObjectTagArgs& args,
                            const std::vector<Option>& options = {});
  // The values are raw JSON and not a typed record, so check the kind of a value before reading
  // it.
  base::Result<std::map<std::string, base::Json>> GetObjectTag(
      const std::string& bucket, const std::string& object,
      const std::vector<Option>& options = {});
  // Removes the tags of one object; DeleteBucketTag is the counterpart for a bucket.
  base::Status DeleteObjectTag(const std::string& bucket,
                               const std::string& object,
                               const std::vector<Option>& options = {});
  // Signed addresses; empty when the bucket or key is refused.
  std::string GeneratePresignedUrl(
      const std::string& bucket, const std::string& object, int expireInSeconds,
      const std::string& method,
      const std::map<std::string, std::string>* headers = nullptr,
      const std::map<std::string, std::string>* params = nullptr);
  // Has the same parameters as GeneratePresignedUrl but keeps the bucket in the path. The result
  // is a plain string, so test it for empty before handing it out.
  std::string GeneratePresignedUrlPathStyle(
      const std::string& bucket, const std::string& object, int expireInSeconds,
      const std::string& method,
      const std::map<std::string, std::string>* headers = nullptr,
      const std::map<std::string, std::string>* params = nullptr);
  // Leaves out the method, headers and parameters; use the long form when the address needs them.
  std::string BasicGeneratePresignedUrl(const std::string& bucket,
                                        const std::string& object,
                                        int expireInSeconds);

  // --- Buckets and the account ---
  base::Result<api::ListBucketsResult> ListBuckets(
      const std::vector<Option>& options = {});
  // Has no bucket argument since it asks about the account; such a request leaves its BucketName
  // empty.
  base::Result<api::ListBucketsResult> ListBucketsWithContext(
      std::optional<base::Context> ctx,
      const std::vector<Option>& options = {});
  // One call returns one listing result. The args carry the conditions of the listing.
  base::Result<api::ListObjectsResult> ListObjects(
      const std::string& bucket, const api::ListObjectsArgs* args,
      const std::vector<Option>& options = {});
  // The listing under the caller's context, with args and options in the same order as in
  // ListObjects.
  base::Result<api::ListObjectsResult> ListObjectsWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const api::ListObjectsArgs* args,
      const std::vector<Option>& options = {});
  // Shares the args and result types of ListObjects, so code that walks one listing can take the
  // other.
  base::Result<api::ListObjectsResult> ListObjectVersions(
      const std::string& bucket, const api::ListObjectsArgs* args,
      const std::vector<Option>& options = {});
  // A maximum of 0 asks for 1000 keys.
  base::Result<api::ListObjectsResult> SimpleListObjects(
      const std::string& bucket, const std::string& prefix, int64_t maxKeys,
      const std::string& marker, const std::string& delimiter,
      const std::vector<Option>& options = {});
  // Asks about the bucket without returning data: an error is the sole sign that it could not be
  // reached or seen.
  base::Status HeadBucket(const std::string& bucket,
                          const std::vector<Option>& options = {});
  // Treats a 403 as an error like other failures; DoesBucketExist is the method that turns it into
  // an answer.
  base::Status HeadBucketWithContext(std::optional<base::Context> ctx,
                                     const std::string& bucket,
                                     const std::vector<Option>& options = {});
  // A bucket that refuses the caller (403) exists; 404 is absence. Other
  // failures come back as errors.
  base::Result<bool> DoesBucketExist(const std::string& bucket,
                                     const std::vector<Option>& options = {});
  // Whether the bucket says it is a namespace bucket; false on any failure.
  bool IsNsBucket(const std::string& bucket,
                  const std::vector<Option>& options = {});
  // Returns a string on success, where the setting methods return a bare status.
  base::Result<std::string> PutBucket(const std::string& bucket,
                                      const std::vector<Option>& options = {});
  // The form that takes a PutBucketArgs record; PutBucket has no place for one.
  base::Result<std::string> PutBucketWithArgs(
      const std::string& bucket, const api::PutBucketArgs* args,
      const std::vector<Option>& options = {});
  // Returns the location as plain text.
  base::Result<std::string> GetBucketLocation(
      const std::string& bucket, const std::vector<Option>& options = {});
  // Deletes the bucket itself, unlike the other DeleteBucket methods, which each remove one
  // setting of it.
  base::Status DeleteBucket(const std::string& bucket,
                            const std::vector<Option>& options = {});
  // The JSON text of the share-link answer.
  base::Result<std::string> StovikShareLinkGet(
      const std::string& bucket, const std::string& prefix,
      const std::string& shareCode, int64_t duration,
      const std::vector<Option>& options = {});
  // Applies to the account and not to a bucket; PutBucketQuota sets the limit of a single bucket.
  base::Status PutUserQuota(const api::UserQuotaArgs* args,
                            const std::vector<Option>& options = {});
  // Returns the same type that PutUserQuota takes, so a record can be read, changed and written
  // back.
  base::Result<api::UserQuotaArgs> GetUserQuota(
      const std::vector<Option>& options = {});
  // Needs no name or id, as the account making the call is the subject.
  base::Status DeleteUserQuota(const std::vector<Option>& options = {});

  // --- Bucket settings ---
  // The FromFile, FromString and FromStruct variants build a plain body
  // (with its Content-MD5) first; a failure to read or encode is returned
  // and nothing is sent. Access control checks the call's client options
  // first; the other settings hand the options to the operation alone.
  using BodyPtr = std::shared_ptr<nimbra::Body>;
  // The body is shared, but treat it as used up after the call: a body serves one call only.
  base::Status PutBucketAcl(const std::string& bucket, BodyPtr aclBody,
                            const std::vector<Option>& options = {});
  // The canned name travels as a string, so the call needs no body from the caller.
  base::Status PutBucketAclFromCanned(const std::string& bucket,
                                      const std::string& cannedAcl,
                                      const std::vector<Option>& options = {});
  // Reading the file comes before sending, so an unreadable path fails without a request.
  base::Status PutBucketAclFromFile(const std::string& bucket,
                                    const std::string& aclFile,
                                    const std::vector<Option>& options = {});
  // The last string is the document here and a file path in the method above; the types do not
  // tell them apart.
  base::Status PutBucketAclFromString(const std::string& bucket,
                                      std::string aclJson,
                                      const std::vector<Option>& options = {});
  // An encoding failure is returned as the status, and the bucket keeps its present access
  // control.
  base::Status PutBucketAclFromStruct(const std::string& bucket,
                                      const api::PutBucketAclArgs& args,
                                      const std::vector<Option>& options = {});
  // The result type differs from PutBucketAclArgs, so it cannot be handed straight back to the
  // struct form.
  base::Result<api::GetBucketAclResult> GetBucketAcl(
      const std::string& bucket, const std::vector<Option>& options = {});

  // Takes a ready body and passes it on. Options are not checked beforehand as they are for access
  // control.
  base::Status PutBucketLogging(const std::string& bucket, BodyPtr body,
                                const std::vector<Option>& options = {});
  // The JSON is moved into a body that carries its Content-MD5, whatever the MD5 setting of the
  // call.
  base::Status PutBucketLoggingFromString(
      const std::string& bucket, std::string json,
      const std::vector<Option>& options = {});
  // Builds the JSON from the record, so a failure to encode is reported before the network is
  // used.
  base::Status PutBucketLoggingFromStruct(
      const std::string& bucket, const api::PutBucketLoggingArgs& args,
      const std::vector<Option>& options = {});
  // Reads the setting into a result type of its own, separate from PutBucketLoggingArgs.
  base::Result<api::GetBucketLoggingResult> GetBucketLogging(
      const std::string& bucket, const std::vector<Option>& options = {});
  // Removes the logging setting and leaves the bucket in place.
  base::Status DeleteBucketLogging(const std::string& bucket,
                                   const std::vector<Option>& options = {});

  // Lifecycle rules are given as a body or as JSON text; there is no form that takes a record.
  base::Status PutBucketLifecycle(const std::string& bucket, BodyPtr body,
                                  const std::vector<Option>& options = {});
  // Since the rules are plain text, a mistake in their JSON is not caught by the compiler as a
  // wrong record field would be.
  base::Status PutBucketLifecycleFromString(
      const std::string& bucket, std::string json,
      const std::vector<Option>& options = {});
  // Returns the rules as a record, though they are written as JSON, so reading and writing back
  // needs a conversion.
  base::Result<api::GetBucketLifecycleResult> GetBucketLifecycle(
      const std::string& bucket, const std::vector<Option>& options = {});
  base::Status DeleteBucketLifecycle(const std::string& bucket,
                                     const std::vector<Option>& options = {});

  // The class is a plain string here, not an enumeration, so its spelling is the caller's duty.
  base::Status PutBucketStorageclass(const std::string& bucket,
                                     const std::string& storageClass,
                                     const std::vector<Option>& options = {});
  // Returns a string that has the type PutBucketStorageclass takes.
  base::Result<std::string> GetBucketStorageclass(
      const std::string& bucket, const std::vector<Option>& options = {});

  // The rule id comes last; empty: not sent.
  base::Status PutBucketReplication(const std::string& bucket, BodyPtr body,
                                    const std::string& ruleId,
                                    const std::vector<Option>& options = {});
  // Both the file name and the rule id are strings, in that order; the id stays last as in the
  // other replication setters.
  base::Status PutBucketReplicationFromFile(
      const std::string& bucket, const std::string& fileName,
      const std::string& ruleId, const std::vector<Option>& options = {});
  // The text is the rule's JSON, and the id travels beside it as an argument of its own.
  base::Status PutBucketReplicationFromString(
      const std::string& bucket, std::string json, const std::string& ruleId,
      const std::vector<Option>& options = {});
  // The record is read through a reference, so one record can be sent under several rule ids in
  // turn.
  base::Status PutBucketReplicationFromStruct(
      const std::string& bucket, const api::PutBucketReplicationArgs& args,
      const std::string& ruleId, const std::vector<Option>& options = {});
  // Reads one rule, selected by its id. ListBucketReplication needs no id.
  base::Result<api::GetBucketReplicationResult> GetBucketReplication(
      const std::string& bucket, const std::string& ruleId,
      const std::vector<Option>& options = {});
  // Its result type differs from that of the single read, so code for one cannot take the other
  // unchanged.
  base::Result<api::ListBucketReplicationResult> ListBucketReplication(
      const std::string& bucket, const std::vector<Option>& options = {});
  // Reads how far the rule has got, while GetBucketReplication reads the rule itself.
  base::Result<api::GetBucketReplicationProgressResult>
  GetBucketReplicationProgress(const std::string& bucket,
                               const std::string& ruleId,
                               const std::vector<Option>& options = {});
  // The rule id is a required argument, but an empty string is accepted by the type and then not
  // sent.
  base::Status DeleteBucketReplication(const std::string& bucket,
                                       const std::string& ruleId,
                                       const std::vector<Option>& options = {});

  // The algorithm is passed as a string, and GetBucketEncryption returns one, so the pair can be
  // compared directly.
  base::Status PutBucketEncryption(const std::string& bucket,
                                   const std::string& algorithm,
                                   const std::vector<Option>& options = {});
  base::Result<std::string> GetBucketEncryption(
      const std::string& bucket, const std::vector<Option>& options = {});
  // Takes no algorithm, because it removes the setting and does not replace it.
  base::Status DeleteBucketEncryption(const std::string& bucket,
                                      const std::vector<Option>& options = {});

  // The body form for a website document that the caller has already encoded.
  base::Status PutBucketStaticWebsite(const std::string& bucket, BodyPtr body,
                                      const std::vector<Option>& options = {});
  base::Status PutBucketStaticWebsiteFromString(
      const std::string& bucket, std::string json,
      const std::vector<Option>& options = {});
  // For callers that set more than the two pages SimplePutBucketStaticWebsite has arguments for.
  base::Status PutBucketStaticWebsiteFromStruct(
      const std::string& bucket, const api::PutBucketStaticWebsiteArgs& args,
      const std::vector<Option>& options = {});
  // Takes the index page first and the not-found page second; both are strings, so a swap goes
  // unnoticed at compile time.
  base::Status SimplePutBucketStaticWebsite(
      const std::string& bucket, const std::string& index,
      const std::string& notFound, const std::vector<Option>& options = {});
  base::Result<api::GetBucketStaticWebsiteResult> GetBucketStaticWebsite(
      const std::string& bucket, const std::vector<Option>& options = {});
  // Removes the website setting, not the page objects it refers to.
  base::Status DeleteBucketStaticWebsite(
      const std::string& bucket, const std::vector<Option>& options = {});

  // Like the other body setters, it needs a fresh body when the call is repeated.
  base::Status PutBucketCors(const std::string& bucket, BodyPtr body,
                             const std::vector<Option>& options = {});
  // The file must hold the JSON rules; a failure to read it is returned with nothing sent.
  base::Status PutBucketCorsFromFile(const std::string& bucket,
                                     const std::string& fileName,
                                     const std::vector<Option>& options = {});
  // Takes text by value, so a temporary or moved string is not copied on the way in.
  base::Status PutBucketCorsFromString(const std::string& bucket,
                                       std::string json,
                                       const std::vector<Option>& options = {});
  // The record is borrowed for the call and not changed.
  base::Status PutBucketCorsFromStruct(const std::string& bucket,
                                       const api::PutBucketCorsArgs& args,
                                       const std::vector<Option>& options = {});
  // Returns a GetBucketCorsResult and not the PutBucketCorsArgs of the struct setter.
  base::Result<api::GetBucketCorsResult> GetBucketCors(
      const std::string& bucket, const std::vector<Option>& options = {});
  base::Status DeleteBucketCors(const std::string& bucket,
                                const std::vector<Option>& options = {});

  // Takes no options.
  base::Status PutBucketCopyrightProtection(
      const std::string& bucket, const std::vector<std::string>& resources);
  // Returns the resource list in the same type the setter takes, so one entry can be added and the
  // whole list written back.
  base::Result<std::vector<std::string>> GetBucketCopyrightProtection(
      const std::string& bucket, const std::vector<Option>& options = {});
  base::Status DeleteBucketCopyrightProtection(
      const std::string& bucket, const std::vector<Option>& options = {});

  // Takes the record by value, so the caller's copy stays as it was.
  base::Status PutBucketTrash(const std::string& bucket,
                              api::PutBucketTrashReq trash,
                              const std::vector<Option>& options = {});
  // The result type is not the request type of PutBucketTrash, so its fields have to be carried
  // over for an update.
  base::Result<api::GetBucketTrashResult> GetBucketTrash(
      const std::string& bucket, const std::vector<Option>& options = {});
  base::Status DeleteBucketTrash(const std::string& bucket,
                                 const std::vector<Option>& options = {});

  // By value like the trash record: changes made on the way to the request do not reach the
  // caller.
  base::Status PutBucketNotification(const std::string& bucket,
                                     api::PutBucketNotificationReq notification,
                                     const std::vector<Option>& options = {});
  // Returns the request type of the setter, so a notification can be added to what was read and
  // the whole written back.
  base::Result<api::PutBucketNotificationReq> GetBucketNotification(
      const std::string& bucket, const std::vector<Option>& options = {});
  base::Status DeleteBucketNotification(
      const std::string& bucket, const std::vector<Option>& options = {});

  // Absent records are sent as the body null.
  base::Status PutBucketMirror(const std::string& bucket,
                               const api::PutBucketMirrorArgs* args,
                               const std::vector<Option>& options = {});
  // The record read here has the type PutBucketMirror takes, by pointer there, so pass its address
  // to write it back.
  base::Result<api::PutBucketMirrorArgs> GetBucketMirror(
      const std::string& bucket, const std::vector<Option>& options = {});
  base::Status DeleteBucketMirror(const std::string& bucket,
                                  const std::vector<Option>& options = {});

  // The record is passed by pointer and stays owned by the caller for the length of the call.
  base::Status PutBucketTag(const std::string& bucket,
                            const api::PutBucketTagArgs* args,
                            const std::vector<Option>& options = {});
  base::Result<api::GetBucketTagResult> GetBucketTag(
      const std::string& bucket, const std::vector<Option>& options = {});
  base::Status DeleteBucketTag(const std::string& bucket,
                               const std::vector<Option>& options = {});

  // Pairs with GetBucketVersioning, which returns this same record type. There is no delete method
  // for this setting.
  base::Status PutBucketVersioning(const std::string& bucket,
                                   const api::BucketVersioningArgs* args,
                                   const std::vector<Option>& options = {});
  base::Result<api::BucketVersioningArgs> GetBucketVersioning(
      const std::string& bucket, const std::vector<Option>& options = {});

  // Takes one inventory record by reference; the methods that read or delete one select it by rule
  // id.
  base::Status PutBucketInventory(const std::string& bucket,
                                  const api::PutBucketInventoryArgs& args,
                                  const std::vector<Option>& options = {});
  // Returns the type the setter takes, so a rule can be changed and stored again.
  base::Result<api::PutBucketInventoryArgs> GetBucketInventory(
      const std::string& bucket, const std::string& ruleId,
      const std::vector<Option>& options = {});
  // Needs no rule id and has its own result type, separate from the single record.
  base::Result<api::ListBucketInventoryResult> ListBucketInventory(
      const std::string& bucket, const std::vector<Option>& options = {});
  // Removes the rule with this id; the method has no form that clears the whole list.
  base::Status DeleteBucketInventory(const std::string& bucket,
                                     const std::string& ruleId,
                                     const std::vector<Option>& options = {});

  // Uses one record type for writing and reading, as the account quota does with its own type.
  base::Status PutBucketQuota(const std::string& bucket,
                              const api::BucketQuotaArgs* args,
                              const std::vector<Option>& options = {});
  base::Result<api::BucketQuotaArgs> GetBucketQuota(
      const std::string& bucket, const std::vector<Option>& options = {});
  base::Status DeleteBucketQuota(const std::string& bucket,
                                 const std::vector<Option>& options = {});

  // Like versioning, this setting can be written and read but has no delete method here.
  base::Status PutBucketRequestPayment(const std::string& bucket,
                                       const api::RequestPaymentArgs* args,
                                       const std::vector<Option>& options = {});
  base::Result<api::RequestPaymentArgs> GetBucketRequestPayment(
      const std::string& bucket, const std::vector<Option>& options = {});

  // Starts the object lock from a record. Completing it and extending it are separate calls, so
  // this one alone does not cover the whole sequence.
  base::Status InitBucketObjectLock(const std::string& bucket,
                                    const api::InitBucketObjectLockArgs* args,
                                    const std::vector<Option>& options = {});
  // Takes neither a record nor an id, so the bucket name alone selects the lock.
  base::Status CompleteBucketObjectLock(
      const std::string& bucket, const std::vector<Option>& options = {});
  // Has an args type of its own, so the record used to start the lock cannot be passed by mistake.
  base::Status ExtendBucketObjectLock(
      const std::string& bucket, const api::ExtendBucketObjectLockArgs* args,
      const std::vector<Option>& options = {});
  base::Result<api::BucketObjectLockResult> GetBucketObjectLock(
      const std::string& bucket, const std::vector<Option>& options = {});
  base::Status DeleteBucketObjectLock(const std::string& bucket,
                                      const std::vector<Option>& options = {});

  // --- Copy, fetch, append, links ---
  base::Result<api::CopyObjectResult> CopyObject(
      const std::string& bucket, const std::string& object,
      const std::string& srcBucket, const std::string& srcObject,
      const api::CopyObjectArgs* args, const std::vector<Option>& options = {});
  // The target comes before the source, the reverse of ParallelCopy, and the four names are all
  // strings. This form takes no options.
  base::Result<api::CopyObjectResult> CopyObjectWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, const std::string& srcBucket,
      const std::string& srcObject, const api::CopyObjectArgs* args);
  // CopyObject without an args record, but still with options.
  base::Result<api::CopyObjectResult> BasicCopyObject(
      const std::string& bucket, const std::string& object,
      const std::string& srcBucket, const std::string& srcObject,
      const std::vector<Option>& options = {});
  // The source is a single string and not a bucket and key pair as in CopyObject.
  base::Result<api::FetchObjectResult> FetchObject(
      const std::string& bucket, const std::string& object,
      const std::string& source, const api::FetchObjectArgs* args,
      const std::vector<Option>& options = {});
  // Takes the context in place of options; a call that needs both has no form here.
  base::Result<api::FetchObjectResult> FetchObjectWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, const std::string& source,
      const api::FetchObjectArgs* args);
  base::Result<api::FetchObjectResult> BasicFetchObject(
      const std::string& bucket, const std::string& object,
      const std::string& source, const std::vector<Option>& options = {});
  // Spells out mode and storage class as arguments, mode first, so no FetchObjectArgs has to be
  // filled in.
  base::Result<api::FetchObjectResult> SimpleFetchObject(
      const std::string& bucket, const std::string& object,
      const std::string& source, const std::string& fetchMode,
      const std::string& storageClass, const std::vector<Option>& options = {});
  // With the CRC-32C flag set, the body's writer hook becomes a fresh
  // CRC-32C digest (a body serves one call only).
  base::Result<api::AppendObjectResult> AppendObject(
      const std::string& bucket, const std::string& object,
      std::shared_ptr<nimbra::Body> content, const api::AppendObjectArgs* args,
      const std::vector<Option>& options = {});
  // The content is shared, but the rule of one call for one body applies here too.
  base::Result<api::AppendObjectResult> AppendObjectWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, std::shared_ptr<nimbra::Body> content,
      const api::AppendObjectArgs* args);
  // The offset is given as a plain number, so a value of 0 is passed as a real position.
  base::Result<api::AppendObjectResult> SimpleAppendObject(
      const std::string& bucket, const std::string& object,
      std::shared_ptr<nimbra::Body> content, int64_t offset,
      const std::vector<Option>& options = {});
  // Makes the body from the text, so the caller can repeat the call with the same string and needs
  // no new body.
  base::Result<api::AppendObjectResult> SimpleAppendObjectFromString(
      const std::string& bucket, const std::string& object, std::string text,
      int64_t offset, const std::vector<Option>& options = {});
  // The offset is a position in the remote object, not in the local file.
  base::Result<api::AppendObjectResult> SimpleAppendObjectFromFile(
      const std::string& bucket, const std::string& object,
      const std::string& path, int64_t offset,
      const std::vector<Option>& options = {});
  // The second argument is the target, the third the link's own key.
  base::Status PutSymlink(const std::string& bucket, const std::string& target,
                          const std::string& link,
                          const api::PutSymlinkArgs* args,
                          const std::vector<Option>& options = {});

  // --- Multipart ---
  base::Result<InitiateMultipartUploadResult> InitiateMultipartUpload(
      const std::string& bucket, const std::string& object,
      const std::string& contentType, const InitiateMultipartUploadArgs* args,
      const std::vector<Option>& options = {});
  // InitiateMultipartUpload without content type and args. Keep the upload id from the result: the
  // part, list, complete and abort calls need it.
  base::Result<InitiateMultipartUploadResult> BasicInitiateMultipartUpload(
      const std::string& bucket, const std::string& object,
      const std::vector<Option>& options = {});
  // Part numbers count from 1. The returned string has to be kept with its number, because
  // completing the upload needs the list of parts.
  base::Result<std::string> UploadPart(const std::string& bucket,
                                       const std::string& object,
                                       const std::string& uploadId,
                                       int partNumber,
                                       std::shared_ptr<nimbra::Body> content,
                                       const UploadPartArgs* args,
                                       const std::vector<Option>& options = {});
  // Gives the part its own context, which suits parts that run side by side and must be stopped
  // together.
  base::Result<std::string> UploadPartWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, const std::string& uploadId, int partNumber,
      std::shared_ptr<nimbra::Body> content, const UploadPartArgs* args,
      const std::vector<Option>& options = {});
  // UploadPart without an args record, for a part that needs no extra headers.
  base::Result<std::string> BasicUploadPart(
      const std::string& bucket, const std::string& object,
      const std::string& uploadId, int partNumber,
      std::shared_ptr<nimbra::Body> content,
      const std::vector<Option>& options = {});
  // Has exactly the parameters of UploadPart, so a call can be moved from one to the other without
  // changes.
  base::Result<std::string> UploadPartWithArgs(
      const std::string& bucket, const std::string& object,
      const std::string& uploadId, int partNumber,
      std::shared_ptr<nimbra::Body> content, const UploadPartArgs* args,
      const std::vector<Option>& options = {});
  // The section body is built after the client-option step, with a
  // Content-MD5 only when an option turned MD5 calculation on.
  base::Result<std::string> UploadPartFromSectionFile(
      const std::string& bucket, const std::string& object,
      const std::string& uploadId, int partNumber,
      std::shared_ptr<util::File> file, int64_t offset, int64_t size,
      const UploadPartArgs* args, const std::vector<Option>& options = {});
  // The file is shared, so parts running at once can hold the same one, each with its own offset
  // and size. For 4 MiB parts, part 3 would begin at 8388608.
  base::Result<std::string> UploadPartFromSectionFileWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, const std::string& uploadId, int partNumber,
      std::shared_ptr<util::File> file, int64_t offset, int64_t size,
      const UploadPartArgs* args, const std::vector<Option>& options = {});
  // The content is optional, so an absent value and an empty string are different inputs.
  base::Result<std::string> UploadPartFromBytes(
      const std::string& bucket, const std::string& object,
      const std::string& uploadId, int partNumber,
      std::optional<std::string> content, const UploadPartArgs* args,
      const std::vector<Option>& options = {});
  // Takes the content by value, so the part owns its bytes and the caller's string may change
  // while other parts run.
  base::Result<std::string> UploadPartFromBytesWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, const std::string& uploadId, int partNumber,
      std::optional<std::string> content, const UploadPartArgs* args,
      const std::vector<Option>& options = {});
  // Returns a CopyObjectResult and not the plain string of UploadPart, so code that gathers parts
  // has to take the tag from the record.
  base::Result<api::CopyObjectResult> UploadPartCopy(
      const std::string& bucket, const std::string& object,
      const std::string& srcBucket, const std::string& srcObject,
      const std::string& uploadId, int partNumber,
      const UploadPartCopyArgs* args, const std::vector<Option>& options = {});
  // The target names come first, then the source names, then the upload id; the five strings are
  // easy to mix up.
  base::Result<api::CopyObjectResult> UploadPartCopyWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, const std::string& srcBucket,
      const std::string& srcObject, const std::string& uploadId, int partNumber,
      const UploadPartCopyArgs* args);
  // Leaves out the args, and keeps the options that the context form lacks.
  base::Result<api::CopyObjectResult> BasicUploadPartCopy(
      const std::string& bucket, const std::string& object,
      const std::string& srcBucket, const std::string& srcObject,
      const std::string& uploadId, int partNumber,
      const std::vector<Option>& options = {});
  // Returns a CompleteOutcome and not a Result, so the TRY pattern used for the other calls may
  // not fit; look at that type before changing a caller.
  api::CompleteOutcome CompleteMultipartUpload(
      const std::string& bucket, const std::string& object,
      const std::string& uploadId, std::shared_ptr<nimbra::Body> body,
      const CompleteMultipartUploadArgs* args,
      const std::vector<Option>& options = {});
  // The record's JSON ("parts" only) is the body; its other fields become
  // headers.
  api::CompleteOutcome CompleteMultipartUploadFromStruct(
      const std::string& bucket, const std::string& object,
      const std::string& uploadId, const CompleteMultipartUploadArgs& args,
      const std::vector<Option>& options = {});
  // Ends an upload that will not be completed. The large-file uploads call for this after a failed
  // part, while a caller running its own parts has to do it itself.
  base::Status AbortMultipartUpload(const std::string& bucket,
                                    const std::string& object,
                                    const std::string& uploadId,
                                    const std::vector<Option>& options = {});
  // Lists the parts of one upload, chosen by its id. ListMultipartUploads works on the bucket and
  // finds the uploads.
  base::Result<api::ListPartsResult> ListParts(
      const std::string& bucket, const std::string& object,
      const std::string& uploadId, const api::ListPartsArgs* args,
      const std::vector<Option>& options = {});
  // The context form has no options, unlike UploadPartWithContext.
  base::Result<api::ListPartsResult> ListPartsWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const std::string& object, const std::string& uploadId,
      const api::ListPartsArgs* args);
  // ListParts without an args record, so a listing that must start or stop somewhere needs the
  // full form.
  base::Result<api::ListPartsResult> BasicListParts(
      const std::string& bucket, const std::string& object,
      const std::string& uploadId, const std::vector<Option>& options = {});
  // Takes no object key or upload id: it asks which uploads the bucket has.
  base::Result<api::ListMultipartUploadsResult> ListMultipartUploads(
      const std::string& bucket, const api::ListMultipartUploadsArgs* args,
      const std::vector<Option>& options = {});
  // Same args and result as above, with a context in place of the options.
  base::Result<api::ListMultipartUploadsResult> ListMultipartUploadsWithContext(
      std::optional<base::Context> ctx, const std::string& bucket,
      const api::ListMultipartUploadsArgs* args);
  // Uses neither an args record nor a context, just the bucket and options.
  base::Result<api::ListMultipartUploadsResult> BasicListMultipartUploads(
      const std::string& bucket, const std::vector<Option>& options = {});

  // --- Large-file transfers ---
  // At most MaxParallel part requests run at once; the first failure stops
  // the transfer, and an upload is then aborted. While one runs, the
  // client's connection time limit is 0: the client must serve no other
  // call meanwhile.
  base::Status UploadSuperFile(const std::string& bucket,
                               const std::string& object,
                               const std::string& fileName,
                               const std::string& storageClass);
  // A failed download deletes the local file.
  base::Status DownloadSuperFile(const std::string& bucket,
                                 const std::string& object,
                                 const std::string& fileName);
  // Returns the completion result, where UploadSuperFile returns a bare status. It also takes a
  // content type and the args for starting the upload.
  base::Result<CompleteMultipartUploadResult> ParallelUpload(
      const std::string& bucket, const std::string& object,
      const std::string& fileName, const std::string& contentType,
      const InitiateMultipartUploadArgs* args);
  // The metadata is read through `source` when given; the part copies run
  // on this client.
  base::Result<CompleteMultipartUploadResult> ParallelCopy(
      const std::string& srcBucket, const std::string& srcObject,
      const std::string& bucket, const std::string& object,
      const MultiCopyObjectArgs* args, Client* source);

  // Gives access to the core client, whose Config can be replaced, as is needed for a setting that
  // StovikClientConfiguration lacks. Replace it before calls are running, because the whole client
  // uses it.
  const std::shared_ptr<nimbra::NimbraClient>& Core() const { return core_; }

  // Upper bound on part requests in flight for one transfer. Together with the part size it limits
  // the data on the way: 10 parts of 12 MiB make 120 MiB.
  int64_t MaxParallel = 10;
  // Wanted part size in bytes: 12 x 1024 x 1024, or 12 MiB. Plain division would cut 30 MiB into
  // parts of 12, 12 and 6 MiB.
  int64_t MultipartSize = 12582912;
  StovikContext Settings;  // the client's call defaults

 private:
  // Private and explicit, so a client can't be made without going through the key checks and
  // defaults of NewClientWithConfig.
  explicit Client(std::shared_ptr<nimbra::NimbraClient> core)
      : core_(std::move(core)) {}

  // Context and client options of a call; "Handle stovik client options
  // failed: %s" on failure.
  base::Result<StovikContext> CallContext(std::optional<base::Context> ctx,
                                          const std::vector<Option>& options);
  // The put methods that build a replayable body after the option step.
  using BodyMaker =
      std::function<base::Result<std::shared_ptr<nimbra::Body>>(bool calc_md5)>;
  // The maker is passed instead of a body because the MD5 choice is known only after the options
  // are applied.
  base::Result<api::PutObjectOutput> PutBuilt(
      std::optional<base::Context> ctx, bool with_context,
      const std::string& bucket, const std::string& object,
      const BodyMaker& make, const PutObjectArgs* args,
      const std::vector<Option>& options);
  // Takes the content by value and moves it into a reader that lives for the call; the public post
  // methods differ in how they fill it.
  base::Result<PostObjectResult> PostBuffer(const std::string& bucket,
                                            const std::string& object,
                                            std::string content,
                                            const PostObjectArgs* args,
                                            const std::vector<Option>& options);

  // The optional context lets downloads with and without one share this helper.
  base::Status GetToFile(std::optional<base::Context> ctx,
                         const std::string& bucket, const std::string& object,
                         const std::string& path);
  // Takes the result of building a body and not the body itself, so a caller can hand over a
  // failed build as it is. The read and full lists have the same type, in that order.
  base::Status PutAcl(const std::string& bucket, const std::string& object,
                      const std::string& canned,
                      base::Result<std::shared_ptr<nimbra::Body>> body,
                      const std::vector<std::string>& read,
                      const std::vector<std::string>& full,
                      const std::vector<Option>& options);
  // The bucket counterpart of PutAcl, with a canned name and a body but no lists of grantees.
  base::Status PutBucketAclWith(const std::string& bucket,
                                const std::string& canned,
                                base::Result<BodyPtr> body,
                                const std::vector<Option>& options);
  // Accepts a body or the error from making one, which gives the delete forms one place to deal
  // with both.
  base::Result<api::DeleteMultipleObjectsResult> DeleteMany(
      const std::string& bucket,
      base::Result<std::shared_ptr<nimbra::Body>> body,
      const std::vector<Option>& options);

  // Runs `parts` part tasks, at most MaxParallel at once, stopping the
  // dispatch at the first failure; waits for every started task.
  base::Status RunParts(int64_t parts,
                        const std::function<base::Status(int64_t)>& task);
  // Returns the record that completing the upload takes, so the parts must all have been sent by
  // then. The shared file stays open while part tasks hold it, and the plan fixes their size and
  // number.
  base::Result<CompleteMultipartUploadArgs> UploadFileParts(
      const std::string& bucket, const std::string& object,
      const std::string& uploadId, std::shared_ptr<util::File> file,
      PartPlan plan, bool crc32cFlagOnCompletion);

  // The core client that the send overrides call. It is shared, so a pointer taken from Core() can
  // outlive this object.
  std::shared_ptr<nimbra::NimbraClient> core_;
};

}  // namespace cloudsdk::services::stovik
