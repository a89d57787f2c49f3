/*
 * Builds, sends and decodes the requests that write object content. An operation fills a request
 * from its arguments, applies the call options, hands it to Exchange, and then reads the answer
 * from response headers, a JSON body or both. Argument checks come before Exchange, so a refused
 * call sends nothing. PutObject turns some arguments into options that follow the caller's, while
 * the others set them on the request directly and run the caller's options last. PostObject
 * differs most: it signs a policy and packs the key, the signature and the file into one form
 * body.
 */
#include "cloudsdk/services/stovik/api/object.h"

#include <openssl/rand.h>

#include <charconv>
#include <ctime>

#include "base/strings.h"
#include "base/timefmt.h"
#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/nimbra/json.h"
#include "cloudsdk/services/stovik/api/operation.h"
#include "cloudsdk/util/log/logger.h"
#include "cloudsdk/util/util.h"

namespace cloudsdk::services::stovik::api {

namespace log = util::log;
using nimbra::NewNimbraClientError;

namespace {

std::string StorageClassProblem(const std::string& cls) {
  return "invalid storage class value: " + cls;
}

// Makes 60 hex digits from 30 random bytes. The file content is not searched for the boundary, so
// it has to be long enough not to turn up there by chance. Hex digits also need no quoting in the
// Content-Type header, and 60 stays under the limit of 70 characters for a multipart boundary.
std::string RandomBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    // High half first, then low half: the byte 0xa7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Form field names and values are written as given; a quote or line break
// in a name would break the form, so names are checked.
base::Status WriteField(std::string& form, const std::string& boundary,
                        const std::string& name, std::string_view value) {
  // Checked before anything is appended, so a refused name leaves the form as it was.
  if (name.find_first_of("\"\r\n") != std::string::npos)
    return base::Failf("invalid form field name {}", base::QuoteText(name));
  // A field is a delimiter line, its header, an empty line and the value. The line break after the
  // value belongs to the next delimiter, which must start on a line of its own.
  form += "--" + boundary + "\r\n";
  form += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
  form.append(value);
  form += "\r\n";
  return {};
}

}  // namespace

// --- PutObject ---

base::Result<PutObjectOutput> PutObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    std::shared_ptr<nimbra::Body> body, const PutObjectArgs* args,
    const StovikContext* given_ctx, const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "PUT", bucket, object, given_ctx);
  if (!body)
    return base::Fail(ClientError("PutObject body should not be emtpy"));
  // Size of the whole body, kept to judge ContentLength against before the body is cut.
  const int64_t size = body->Size();
  AttachBody(req, body);

  // A copy, because the options built from the arguments are added behind the caller's.
  std::vector<Option> opts = options;
  bool callback = false;
  if (args) {
    // The two flags are passed as text, so an unset flag goes in as "false" and not as an empty
    // value.
    setOptionalNullHeaders(
        req, {{"Cache-Control", args->CacheControl},
              {"Content-Disposition", args->ContentDisposition},
              {"Content-Type", args->ContentType},
              {"Expires", args->Expires},
              {"x-nimbra-content-sha256", args->ContentSha256},
              {"x-nimbra-content-crc32", args->ContentCrc32},
              {"x-nimbra-content-crc32c", args->ContentCrc32c},
              {"x-nimbra-content-crc32c-flag",
               args->ContentCrc32cFlag ? "true" : "false"},
              {"Content-Encoding", args->ContentEncoding},
              {"x-nimbra-server-side-encryption-customer-key",
               args->Encryption.SSECKey},
              {"x-nimbra-server-side-encryption-customer-key-md5",
               args->Encryption.SSECKeyMD5},
              {"x-nimbra-server-side-encryption-stovik-kms-key-id",
               args->Encryption.SSEKmsKeyId},
              {"x-nimbra-server-side-encryption",
               args->Encryption.ServerSideEncryption},
              {"x-nimbra-forbid-overwrite",
               args->ForbidOverwrite ? "true" : "false"}});
    if (!args->ContentCrc64ECMA.empty())
      req.SetHeader("x-nimbra-content-crc64ecma", args->ContentCrc64ECMA);

    // The body cannot supply more than it holds: a ContentLength of 10 with a body of 8 bytes is
    // refused.
    if (args->ContentLength > size) {
      return base::Fail(ClientError(
          fmt::format("ContentLength {} is bigger than body size {}",
                      args->ContentLength, size)));
    }
    // Only a smaller positive length cuts the body: with 10 bytes and a ContentLength of 4, the
    // first 4 that the stream gives are sent. Zero, the default, fails both tests and leaves the
    // whole body attached.
    if (args->ContentLength > 0 && args->ContentLength < size) {
      auto cut = nimbra::NewBodyFromSizedReaderV2(*body->Stream(),
                                                  args->ContentLength, false);
      if (!cut) return base::Fail(ClientError(cut.error().message()));
      // The whole body's digest does not describe the part that is sent.
      req.MutableHeaders().erase("Content-Md5");
      // Cleared for the same reason before the shorter body is attached, so that nothing worked
      // out for the full size stays on the request.
      req.MutableHeaders().erase("Expect");
      AttachBody(req, *cut);
      req.SetHeader("Content-Length", std::to_string(args->ContentLength));
    }
    // Zero means no limit was asked for and skips the range check.
    if (args->TrafficLimit > 0 && !TrafficLimitInRange(args->TrafficLimit))
      return base::Fail(TrafficLimitText(args->TrafficLimit));
    // Only checked here; the value itself is put on the request by the StorageClass option below.
    if (!args->StorageClass.empty() &&
        !VALID_STORAGE_CLASS_TYPE().contains(args->StorageClass))
      return base::Fail(StorageClassProblem(args->StorageClass));
    TRY_STATUS(setUserMetadata(req, args->UserMeta));
    // Remembered for after the exchange: only a Process value with this prefix makes the response
    // body be read as JSON.
    callback = args->Process.starts_with("callback");

    // These are added for unset fields as well, so each option is handed the empty string or zero
    // and has to deal with it. They run after the caller's own options.
    opts.push_back(ObjectExpires(args->ObjectExpires));
    opts.push_back(ContentMD5(args->ContentMD5));
    opts.push_back(CannedAcl(args->CannedAcl));
    opts.push_back(Process(args->Process));
    opts.push_back(TaggingStr(args->ObjectTagging));
    opts.push_back(StorageClass(args->StorageClass));
    opts.push_back(TrafficLimit(args->TrafficLimit));
    opts.push_back(IfMatch(args->IfMatch));
    opts.push_back(IfNoneMatch(args->IfNoneMatch));
  }
  // Comes after the argument headers so that a given ContentType is kept, and outside the args
  // block so that a call without arguments gets a default from the key too.
  if (req.Header("Content-Type").empty())
    req.SetHeader("Content-Type", getDefaultContentType(object));
  TRY_STATUS(ApplyOptions(req, opts, kOptionsFailed));
  // Must be in place before Exchange, because a checksum of the sent bytes has to be taken while
  // the body is being read. It gets the response as well, for the value to compare with.
  AddCrc64Check(req, resp);
  TRY_STATUS(RunTrackers(req));
  TRY_STATUS(Exchange(cli, req, resp, ctx));

  // Covers every return from here on, including the early ones when the headers or the JSON cannot
  // be read.
  BodyCloser closer{resp};
  PutObjectOutput out;
  auto& r = out.Result;
  // The service has already accepted the object at this point, so an error from here does not mean
  // that the put was undone.
  if (auto st = handleGetOptions(
          resp, {getHeader("x-nimbra-content-crc32", &r.ContentCrc32),
                 getHeader("x-nimbra-content-crc32c", &r.ContentCrc32c),
                 getHeader("x-nimbra-storage-class", &r.StorageClass),
                 getHeader("x-nimbra-version-id", &r.VersionId),
                 getHeader("x-nimbra-server-side-encryption",
                           &r.ServerSideEncryption),
                 getHeader("x-nimbra-content-crc64ecma", &r.ContentCrc64ECMA)});
      !st) {
    return base::Fail(ClientError(
        fmt::format("Handle get options error: {}", st.error().message())));
  }
  if (callback) {
    TRY_STATUS(DecodeBody(resp, [&](const base::Json& j) {
      // For {"callback":{"result":"ok"}} the result becomes "ok". A missing or null "callback" is
      // no error and leaves it empty.
      if (const base::Json* cb = FindKey(j, "callback"); cb && !cb->is_null())
        ReadText(*cb, "result", r.Callback.Result);
    }));
  }
  out.ETag = ETagOf(resp);
  return out;
}

// --- AppendObject ---

base::Result<AppendObjectResult> AppendObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    std::shared_ptr<nimbra::Body> content, const AppendObjectArgs* args,
    const StovikContext* given_ctx, const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "POST", bucket, object, given_ctx);
  // The parameter has no value; its presence is what marks the request as an append.
  req.SetParam("append", "");
  if (!content)
    return base::Fail(ClientError("AppendObject body should not be emtpy"));
  const int64_t size = content->Size();
  AttachBody(req, content);
  if (args) {
    // Refused before the offset is turned into a parameter, so a negative number never reaches the
    // service.
    if (args->Offset < 0) {
      return base::Fail(ClientError(
          fmt::format("invalid append offset value: {}", args->Offset)));
    }
    // Offset 0 sends no parameter, which makes a first append look the same with or without
    // arguments.
    if (args->Offset > 0) req.SetParam("offset", std::to_string(args->Offset));
    setOptionalNullHeaders(req,
                           {{"Cache-Control", args->CacheControl},
                            {"Content-Disposition", args->ContentDisposition},
                            {"Content-Md5", args->ContentMD5},
                            {"Content-Type", args->ContentType},
                            {"Expires", args->Expires},
                            {"x-nimbra-content-sha256", args->ContentSha256},
                            {"x-nimbra-content-crc32", args->ContentCrc32},
                            {"x-nimbra-content-crc32c", args->ContentCrc32c},
                            {"x-nimbra-content-crc32c-flag",
                             args->ContentCrc32cFlag ? "true" : "false"},
                            {"Content-Encoding", args->ContentEncoding}});
    if (!args->ContentCrc64ECMA.empty())
      req.SetHeader("x-nimbra-content-crc64ecma", args->ContentCrc64ECMA);
    // From here the arguments are set directly on the request, so the caller's options run after
    // them, the reverse of the order in PutObject.
    SetObjectExpires(req, args->ObjectExpires);
    TRY_STATUS(SetStorageClass(req, args->StorageClass));
    TRY_STATUS(setUserMetadata(req, args->UserMeta));
    TRY_STATUS(SetTrafficLimit(req, args->TrafficLimit));
  }
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));

  BodyCloser closer{resp};
  AppendObjectResult r;
  if (auto st = handleGetOptions(
          resp, {getHeader("Content-Md5", &r.ContentMD5),
                 getHeader("x-nimbra-content-crc32", &r.ContentCrc32),
                 getHeader("x-nimbra-content-crc32c", &r.ContentCrc32c),
                 getHeader("x-nimbra-content-crc64ecma", &r.ContentCrc64ECMA)});
      !st) {
    // Only logged, unlike in PutObject: the data has been appended by now, and the caller still
    // gets a result with the values that could be read.
    log::Warnf("Handle get options error: {}", st.error().message());
  }
  r.NextAppendOffset = size;
  std::string next = resp.Header("x-nimbra-next-append-offset");
  int64_t n = 0;
  // from_chars stops at the first character that is not a digit, so the end pointer must be
  // checked as well as the error code. "120" is taken as 120; "12x" and a number too large for
  // int64_t are not.
  auto [p, ec] = std::from_chars(next.data(), next.data() + next.size(), n);
  if (!next.empty() && ec == std::errc() && p == next.data() + next.size())
    r.NextAppendOffset = n;
  r.ETag = ETagOf(resp);
  return r;
}

// --- PostObject ---

base::Result<PostObjectResult> PostObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    util::BytesReader& content, const PostObjectArgs* args,
    const StovikContext* given_ctx, const std::vector<Option>& options) {
  // Arguments are required here, unlike in the other operations, because the policy needs their
  // expiry and length range.
  if (!args) return base::Fail(ClientError("post object argument is nil."));
  const auto& cfg = cli.GetNimbraClientConfig();
  // The null test must stay first: the rest of the function uses Credentials without testing it
  // again.
  if (!cfg.Credentials || cfg.Credentials->AccessKeyId.empty() ||
      cfg.Credentials->SecretAccessKey.empty()) {
    // The form carries a signed policy: no keys, no form.
    return base::Fail(
        ClientError("post object needs a client with an access key pair"));
  }
  StovikRequest req;
  StovikResponse resp;
  // Set up by hand and not through Prepare, because the path names only the bucket; the object key
  // travels as a form field.
  req.SetMethod("POST");
  req.SetUri("/" + bucket);
  req.BucketName = bucket;
  StovikContext ctx = given_ctx ? *given_ctx : DefaultStovikContext();

  // The policy ties the form to one bucket, one key and a range of lengths. For bucket "b", key
  // "k" and bounds 0 and 100, the conditions are
  // [{"bucket":"b"},{"key":"k"},["content-length-range",0,100]].
  base::OrderedJson policy = base::OrderedJson::object();
  policy["conditions"] = base::OrderedJson::array(
      {base::OrderedJson{{"bucket", bucket}},
       base::OrderedJson{{"key", object}},
       base::OrderedJson::array({"content-length-range",
                                 args->ContentLengthLower,
                                 args->ContentLengthUpper})});
  // Counted from the clock of this machine and written in UTC, so a wrong local clock moves the
  // moment the policy ends.
  policy["expiration"] = base::FormatRFC3339(base::ZonedTime::Utc(
      std::chrono::system_clock::now() + args->Expiration));
  TRY(std::string policy_json, nimbra::Marshal(policy));
  std::string policy_text = util::Base64Encode(policy_json);
  // The signature covers the Base64 text and not the JSON, so exactly this policy_text must go
  // into the form. The secret key serves as the HMAC key and is not itself a field.
  std::string signature =
      util::HmacSha256Hex(cfg.Credentials->SecretAccessKey, policy_text);

  // The same list is used twice: handlePostOptions takes the form fields from it, and ApplyOptions
  // later applies it to the request.
  std::vector<Option> opts = options;
  opts.push_back(SetPostField("accessKey", cfg.Credentials->AccessKeyId));
  opts.push_back(SetPostField("policy", policy_text));
  opts.push_back(SetPostField("signature", signature));
  opts.push_back(SetPostField("key", object));

  const std::string boundary = RandomBoundary();
  std::string form;
  // The callback appends each field to form as it is visited. A refused field name stops the walk
  // and comes back wrapped in this error.
  if (auto st =
          handlePostOptions(opts,
                            [&](const std::string& n, const std::string& v) {
                              return WriteField(form, boundary, n, v);
                            });
      !st) {
    return base::Fail(ClientError(
        fmt::format("Handle post options error: {}", st.error().message())));
  }
  // Read in full into memory, since the form is built as one string. The file part follows all the
  // fields.
  TRY(std::string file, util::ReadAll(content));
  form += "--" + boundary + "\r\n";
  form += "Content-Disposition: form-data; name=\"file\"\r\n\r\n";
  form += file;
  // The two extra dashes after the boundary mark the end of the form.
  form += "\r\n--" + boundary + "--\r\n";
  std::string md5 = util::Md5Base64(file);
  // The form holds its own copy by now, so this one is given up before the upload. The digest has
  // to be taken before the text is cleared.
  file.clear();
  file.shrink_to_fit();

  // Must be read before the move below, which leaves form without its content.
  const int64_t form_size = int64_t(form.size());
  auto body = std::make_shared<nimbra::Body>(
      std::make_shared<util::BytesReader>(std::move(form)), form_size, md5);
  AttachBody(req, body);
  // The boundary named here must be the one written into the form, or the service cannot split it
  // into parts.
  req.SetHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
  TRY_STATUS(ApplyOptions(req, opts, "Handle options error"));
  TRY_STATUS(Exchange(cli, req, resp, ctx));

  BodyCloser closer{resp};
  PostObjectResult r;
  if (auto st = handleGetOptions(
          resp,
          {getHeader("Etag", &r.ETag), getHeader("Content-Md5", &r.ContentMD5),
           getHeader("x-nimbra-content-crc32", &r.ContentCrc32)});
      !st) {
    return base::Fail(ClientError(
        fmt::format("Handle get options error: {}", st.error().message())));
  }
  // Replaces the value read from the Etag header above.
  r.ETag = ETagOf(resp);
  return r;
}

// --- CopyObject ---

base::Result<CopyObjectResult> CopyObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& source, const CopyObjectArgs* args,
    const StovikContext* given_ctx, const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "PUT", bucket, object, given_ctx);
  // Tested before the version is added, because afterwards the text would no longer be empty.
  if (source.empty())
    return base::Fail(ClientError("copy source should not be null"));
  std::string src = source;
  // Source "/src/obj" with version "v1" becomes "/src/obj?versionId=v1" before it is encoded.
  if (args && !args->SrcVersionId.empty())
    src += "?versionId=" + args->SrcVersionId;
  req.SetHeader("x-nimbra-copy-source", util::UriEncode(src, false));

  if (args) {
    // Meta describes the new object, while the copy-source-if headers further down carry
    // conditions on the object being copied.
    const ObjectMeta& m = args->Meta;
    setOptionalNullHeaders(
        req,
        {{"Cache-Control", m.CacheControl},
         {"Content-Disposition", m.ContentDisposition},
         {"Content-Encoding", m.ContentEncoding},
         {"Content-Range", m.ContentRange},
         {"Content-Type", m.ContentType},
         {"Expires", m.Expires},
         {"Last-Modified", m.LastModified},
         {"Etag", m.ETag},
         {"Content-Md5", m.ContentMD5},
         {"x-nimbra-content-sha256", m.ContentSha256},
         {"x-nimbra-object-type", m.ObjectType},
         {"x-nimbra-next-append-offset", m.NextAppendOffset},
         {"x-nimbra-server-side-encryption-customer-key", m.Encryption.SSECKey},
         {"x-nimbra-server-side-encryption-customer-key-md5",
          m.Encryption.SSECKeyMD5},
         {"x-nimbra-server-side-encryption-stovik-kms-key-id",
          m.Encryption.SSEKmsKeyId},
         {"x-nimbra-server-side-encryption", m.Encryption.ServerSideEncryption},
         {"x-nimbra-copy-source-if-match", args->IfMatch},
         {"x-nimbra-copy-source-if-none-match", args->IfNoneMatch},
         {"x-nimbra-copy-source-if-modified-since", args->IfModifiedSince},
         {"x-nimbra-copy-source-if-unmodified-since", args->IfUnmodifiedSince},
         {"x-nimbra-content-crc32c", args->ContentCrc32c},
         {"x-nimbra-content-crc32c-flag",
          args->ContentCrc32cFlag ? "true" : "false"}});
    if (!args->ContentCrc64ECMA.empty())
      req.SetHeader("x-nimbra-content-crc64ecma", args->ContentCrc64ECMA);
    SetObjectExpires(req, args->ObjectExpires);
    // Only these two lower-case words are accepted. An empty directive sends no header, and
    // anything else ends the call.
    if (args->MetadataDirective == "copy" ||
        args->MetadataDirective == "replace") {
      req.SetHeader("x-nimbra-metadata-directive", args->MetadataDirective);
    } else if (!args->MetadataDirective.empty()) {
      return base::Fail(ClientError("invalid metadata directive value: " +
                                    args->MetadataDirective));
    }
    // More lenient than the metadata directive: another value is dropped without an error. Tags
    // that fail their check and an ACL that is not a known one are dropped the same way below.
    if (args->TaggingDirective == "copy" || args->TaggingDirective == "replace")
      req.SetHeader("x-nimbra-tagging-directive", args->TaggingDirective);
    if (!args->ObjectTagging.empty()) {
      auto [ok, encoded] = validObjectTagging(args->ObjectTagging);
      if (ok) req.SetHeader("x-nimbra-tagging", encoded);
    }
    // The storage class is taken from Meta, as the arguments have no field of their own for it.
    TRY_STATUS(SetStorageClass(req, m.StorageClass));
    TRY_STATUS(SetTrafficLimit(req, args->TrafficLimit));
    if (ValidCannedAcl(args->CannedAcl))
      req.SetHeader("x-nimbra-acl", args->CannedAcl);
    TRY_STATUS(setUserMetadata(req, m.UserMeta));
  }
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));

  CopyObjectResult r;
  TRY_STATUS(DecodeBody(resp, [&](const base::Json& j) {
    ReadText(j, "lastModified", r.LastModified);
    ReadText(j, "eTag", r.ETag);
    ReadText(j, "versionId", r.VersionId);
    ReadText(j, "code", r.Code);
    ReadText(j, "message", r.Message);
    ReadText(j, "requestId", r.RequestId);
  }));
  // Exchange has succeeded here, yet the body can still report that the copy failed. Such an
  // answer is turned into a service error with status 500, so callers need not look at Code.
  if (!r.Code.empty()) {
    return base::Fail(
        nimbra::NewNimbraServiceError(r.Code, r.Message, r.RequestId, 500));
  }
  // The headers take precedence over the body, but only when present, so a missing header does not
  // wipe out a value from the JSON.
  if (auto v = resp.Header("x-nimbra-version-id"); !v.empty()) r.VersionId = v;
  if (auto id = resp.Header("x-nimbra-request-id"); !id.empty())
    r.RequestId = id;
  return r;
}

// --- FetchObject ---

base::Result<FetchObjectResult> FetchObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& source, const FetchObjectArgs* args,
    const StovikContext* given_ctx, const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "POST", bucket, object, given_ctx);
  req.SetParam("fetch", "");
  if (source.empty())
    return base::Fail(ClientError("invalid fetch source value: " + source));
  // Sent as given, while CopyObject encodes its source.
  req.SetHeader("x-nimbra-fetch-source", source);
  if (args) {
    setOptionalNullHeaders(req, {{"Content-Encoding", args->ContentEncoding}});
    SetObjectExpires(req, args->ObjectExpires);
    // An empty mode sends no header and leaves the choice to the service; a value other than these
    // two is refused.
    if (args->FetchMode == "sync" || args->FetchMode == "async") {
      req.SetHeader("x-nimbra-fetch-mode", args->FetchMode);
    } else if (!args->FetchMode.empty()) {
      return base::Fail(
          ClientError("invalid fetch mode value: " + args->FetchMode));
    }
    TRY_STATUS(SetStorageClass(req, args->StorageClass));
    if (!args->FetchCallBackAddress.empty())
      req.SetHeader("x-nimbra-callback-address", args->FetchCallBackAddress);
  }
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));

  FetchObjectResult r;
  // A code in the answer is handed back in the result and not turned into an error as in
  // CopyObject, so the caller has to look at it.
  TRY_STATUS(DecodeBody(resp, [&](const base::Json& j) {
    ReadText(j, "code", r.Code);
    ReadText(j, "message", r.Message);
    ReadText(j, "requestId", r.RequestId);
    ReadText(j, "jobId", r.JobId);
  }));
  return r;
}

// --- PutObjectSymlink ---

base::Status PutObjectSymlink(nimbra::Client& cli, const std::string& bucket,
                              const std::string& target,
                              const std::string& link,
                              const PutSymlinkArgs* args,
                              const StovikContext* given_ctx,
                              const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  // The request is addressed to the link's own key; the target goes into a header.
  StovikContext ctx = Prepare(req, "PUT", bucket, link, given_ctx);
  req.SetParam("symlink", "");
  if (args) {
    if (!args->ForbidOverwrite.empty()) {
      if (!VALID_FORBID_OVERWRITE().contains(args->ForbidOverwrite)) {
        return base::Fail(ClientError("invalid forbid overwrite val," +
                                      args->ForbidOverwrite));
      }
      req.SetHeader("x-nimbra-forbid-overwrite", args->ForbidOverwrite);
    }
    if (!args->StorageClass.empty()) {
      if (!VALID_STORAGE_CLASS_TYPE().contains(args->StorageClass)) {
        return base::Fail(
            ClientError("invalid storage class val," + args->StorageClass));
      }
      // Tested after the general check, so this class gets its own message: it is refused for
      // links in particular.
      if (args->StorageClass == "ARCHIVE")
        return base::Fail(ClientError("archive storage class not support"));
      req.SetHeader("x-nimbra-storage-class", args->StorageClass);
    }
    if (!args->UserMeta.empty())
      TRY_STATUS(setUserMetadata(req, args->UserMeta));
    if (!args->SymlinkBucket.empty())
      req.SetHeader("x-nimbra-symlink-bucket", args->SymlinkBucket);
  }
  // Set outside the args block, because a link needs its target even when no arguments are given.
  req.SetHeader("x-nimbra-symlink-target", target);
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  // The answer has nothing to decode, but its body must still be closed.
  CloseBody(resp);
  return {};
}

}  // namespace cloudsdk::services::stovik::api
