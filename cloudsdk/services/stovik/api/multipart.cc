/*
 * Turns each multipart upload call into one HTTP request and decodes the answer. A call prepares
 * the request, adds query parameters and headers from its optional arguments, applies the options,
 * runs the exchange and then reads the JSON body or response headers. Options come after the
 * argument headers, so they act on a request that is otherwise complete. No state is kept between
 * calls: the caller carries the upload id from the initiate call, and each part's number and ETag,
 * through to completion. Most failures end the call at the step where they occur, and checks made
 * before the exchange cost no request.
 */
#include "cloudsdk/services/stovik/api/multipart.h"

#include <fmt/format.h>

#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/services/stovik/api/operation.h"
#include "cloudsdk/util/log/logger.h"
#include "cloudsdk/util/util.h"

namespace cloudsdk::services::stovik::api {

namespace log = util::log;
using OJ = base::OrderedJson;

namespace {

constexpr char kNoPart[] = "upload part content should not be empty";

// Together these two parameters say which part of which upload is meant. The number goes out as
// given, with no range check here.
void PartQuery(StovikRequest& req, const std::string& uploadId,
               int partNumber) {
  req.SetParam("uploadId", uploadId);
  req.SetParam("partNumber", std::to_string(partNumber));
}

// An empty value leaves the request untouched, so it cannot blank a header that is already there.
void SetCrc64(StovikRequest& req, const std::string& crc) {
  if (!crc.empty()) req.SetHeader("x-nimbra-content-crc64ecma", crc);
}

// Headers of the part arguments shared by both part uploads.
base::Status PartHeaders(StovikRequest& req, const UploadPartArgs& a) {
  // The flag is turned into text in both cases, so it is handed on as "false" even when the caller
  // left it at its default. The other values are handed on as they are, empty or not.
  setOptionalNullHeaders(req, {{"Content-Md5", a.ContentMD5},
                               {"x-nimbra-content-sha256", a.ContentSha256},
                               {"x-nimbra-content-crc32", a.ContentCrc32},
                               {"x-nimbra-content-crc32c", a.ContentCrc32c},
                               {"x-nimbra-content-crc32c-flag",
                                a.ContentCrc32cFlag ? "true" : "false"}});
  SetCrc64(req, a.ContentCrc64ECMA);
  // The limit can be refused, and the caller then returns before the part is sent.
  return SetTrafficLimit(req, a.TrafficLimit);
}

// Body attached, CRC-64 check installed and the trackers run.
base::Status PreparePartBody(StovikRequest& req, StovikResponse& resp,
                             std::shared_ptr<nimbra::Body> body) {
  // The CRC-64 check is given both the request and the response, so these must be the same two
  // objects that later go to SendPart. A tracker failure stops the upload before the exchange.
  AttachBody(req, std::move(body));
  AddCrc64Check(req, resp);
  return RunTrackers(req);
}

// Shared last stage of both part uploads. It expects the body and headers to be in place, and gets
// its result from the response alone, without decoding a JSON body. The returned ETag is what the
// caller pairs with the part number when completing the upload.
base::Result<std::string> SendPart(nimbra::Client& cli, StovikRequest& req,
                                   StovikResponse& resp,
                                   const StovikContext& ctx,
                                   const std::vector<Option>& options) {
  // Set up before the steps that can fail, so the response body is closed on every return path
  // below.
  BodyCloser closer{resp};
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  return ETagOf(resp);
}

ListMultipartUploadsType UploadFromJson(const base::Json& j) {
  ListMultipartUploadsType u;
  ReadText(j, "key", u.Key);
  ReadText(j, "uploadId", u.UploadId);
  // A missing or null owner leaves the default one in place.
  if (const base::Json* o = FindKey(j, "owner"); o && !o->is_null())
    u.Owner = OwnerFromJson(*o);
  ReadText(j, "initiated", u.Initiated);
  ReadText(j, "storageClass", u.StorageClass);
  return u;
}

}  // namespace

// Keeps "not given" apart from "empty": an unset list gives {"parts":null}, an empty one gives
// {"parts":[]}. Part 1 with ETag abc gives {"parts":[{"partNumber":1,"eTag":"abc"}]}. Parts are
// written in the caller's order, without sorting, so the caller has to supply them in the order
// the service expects.
base::OrderedJson ToJson(const CompleteMultipartUploadArgs& a) {
  if (!a.Parts) return OJ{{"parts", nullptr}};
  OJ list = OJ::array();
  for (const auto& p : *a.Parts)
    list.push_back(OJ{{"partNumber", p.PartNumber}, {"eTag", p.ETag}});
  return OJ{{"parts", std::move(list)}};
}

base::Result<InitiateMultipartUploadResult> InitiateMultipartUpload(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& contentType, const InitiateMultipartUploadArgs* args,
    const StovikContext* given, const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "POST", bucket, object, given);
  // The parameter has no value; its presence together with POST marks this as the start of an
  // upload.
  req.SetParam("uploads", "");
  req.SetHeader("Content-Type",
                contentType.empty() ? "application/octet-stream" : contentType);
  // A copy, because the conditions from the arguments are appended below and the caller's list is
  // const. They therefore run after the caller's own options.
  std::vector<Option> opts = options;
  if (args) {
    setOptionalNullHeaders(req,
                           {{"Cache-Control", args->CacheControl},
                            {"Content-Disposition", args->ContentDisposition},
                            {"Expires", args->Expires},
                            {"Content-Encoding", args->ContentEncoding}});
    SetObjectExpires(req, args->ObjectExpires);
    if (!args->CopySource.empty())
      req.SetHeader("x-nimbra-copy-source",
                    util::UriEncode(args->CopySource, false));
    if (!args->GrantRead.empty())
      req.SetHeader("x-nimbra-grant-read", GrantIds(args->GrantRead));
    if (!args->GrantFullControl.empty())
      req.SetHeader("x-nimbra-grant-full-control",
                    GrantIds(args->GrantFullControl));
    TRY_STATUS(SetStorageClass(req, args->StorageClass));
    if (!args->ObjectTagging.empty()) {
      auto [ok, encoded] = validObjectTagging(args->ObjectTagging);
      if (ok) req.SetHeader("x-nimbra-tagging", encoded);
    }
    // Only these two exact spellings are forwarded; any other value leaves the header out and the
    // call goes on.
    if (args->TaggingDirective == "copy" || args->TaggingDirective == "replace")
      req.SetHeader("x-nimbra-tagging-directive", args->TaggingDirective);
    // Stricter than the tagging fields above: a non-empty value that fails the check ends the call
    // before anything is sent. An empty one counts as not given.
    if (ValidCannedAcl(args->CannedAcl)) {
      req.SetHeader("x-nimbra-acl", args->CannedAcl);
    } else if (!args->CannedAcl.empty()) {
      return base::Fail(
          ClientError("invalid canned acl value: " + args->CannedAcl));
    }
    // The conditions travel as they do on the completion.
    opts.push_back(IfMatch(args->IfMatch));
    opts.push_back(IfNoneMatch(args->IfNoneMatch));
  }
  BodyCloser closer{resp};
  TRY_STATUS(ApplyOptions(req, opts, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  InitiateMultipartUploadResult r;
  TRY_STATUS(DecodeBody(resp, [&](const base::Json& j) {
    ReadText(j, "bucket", r.Bucket);
    ReadText(j, "key", r.Key);
    ReadText(j, "uploadId", r.UploadId);
  }));
  // An answer can be valid JSON and still lack the id. Without it the caller could not send parts
  // to the upload, complete it or abort it, so this counts as a failure.
  if (r.UploadId.empty())
    return base::Fail("initiate multipart upload answer has no uploadId");
  return r;
}

base::Result<std::string> UploadPart(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& uploadId, int partNumber,
    std::shared_ptr<nimbra::Body> content, const UploadPartArgs* args,
    const StovikContext* given, const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "PUT", bucket, object, given);
  PartQuery(req, uploadId, partNumber);
  // Refused here because the steps below take the body over and attach it to the request.
  if (!content) return base::Fail(ClientError(kNoPart));
  TRY_STATUS(PreparePartBody(req, resp, std::move(content)));
  // Runs after the body is attached, so checksums given by the caller are applied on top of what
  // that step set up.
  if (args) TRY_STATUS(PartHeaders(req, *args));
  return SendPart(cli, req, resp, ctx, options);
}

base::Result<std::string> UploadPartFromBytes(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& uploadId, int partNumber,
    std::optional<std::string> content, const UploadPartArgs* args,
    const StovikContext* given, const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "PUT", bucket, object, given);
  PartQuery(req, uploadId, partNumber);
  if (!content) return base::Fail(ClientError(kNoPart));
  // The bytes are moved into the body, not copied again. The context decides whether an MD5 is
  // computed for them.
  auto body =
      nimbra::NewBodyFromBytesV2(std::move(*content), ctx.EnableCalcMd5);
  if (!body) return base::Failf("new body failed: {}", body.error().message());
  TRY_STATUS(PreparePartBody(req, resp, std::move(*body)));
  if (args) {
    TRY_STATUS(PartHeaders(req, *args));
    // Writes the caller's digest after the body and the shared headers are done, so it is the
    // value that stands when the options run. An empty one leaves the header as it was.
    if (!args->ContentMD5.empty())
      req.SetHeader("Content-Md5", args->ContentMD5);
  }
  return SendPart(cli, req, resp, ctx, options);
}

// Makes a part from data the service already holds, so no body is attached and no CRC-64 check is
// installed. The ETag comes from the JSON answer, not from SendPart.
base::Result<CopyObjectResult> UploadPartCopy(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& source, int partNumber, const std::string& uploadId,
    const UploadPartCopyArgs* args, const StovikContext* given,
    const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "PUT", bucket, object, given);
  PartQuery(req, uploadId, partNumber);
  if (source.empty())
    return base::Fail(
        ClientError("upload part copy source should not be empty"));
  // The source has to be passed in plain form because it is encoded here: one that already
  // contains %20 would go out as %2520.
  req.SetHeader("x-nimbra-copy-source", util::UriEncode(source, false));
  if (args) {
    // The four conditions carry the copy-source prefix, so they are judged against the source
    // object and not the upload's target.
    setOptionalNullHeaders(
        req,
        {{"x-nimbra-copy-source-range", args->SourceRange},
         {"x-nimbra-copy-source-if-match", args->IfMatch},
         {"x-nimbra-copy-source-if-none-match", args->IfNoneMatch},
         {"x-nimbra-copy-source-if-modified-since", args->IfModifiedSince},
         {"x-nimbra-copy-source-if-unmodified-since", args->IfUnmodifiedSince},
         {"x-nimbra-content-crc32c", args->ContentCrc32c},
         {"x-nimbra-content-crc32c-flag",
          args->ContentCrc32cFlag ? "true" : "false"}});
    SetCrc64(req, args->ContentCrc64ECMA);
    TRY_STATUS(SetTrafficLimit(req, args->TrafficLimit));
  }
  BodyCloser closer{resp};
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
  // The header's request id takes precedence over the one in the body. This has to happen before
  // the check below, so that an error built there carries the right id.
  if (std::string id = resp.Header("x-nimbra-request-id"); !id.empty())
    r.RequestId = id;
  // A copy can fail after a success status has been sent, in which case the body holds an error
  // code instead of a part. Such an answer becomes a service error with a fixed status of 500, so
  // the caller does not mistake it for a copied part.
  if (!r.Code.empty()) {
    return base::Fail(
        nimbra::NewNimbraServiceError(r.Code, r.Message, r.RequestId, 500));
  }
  return r;
}

// The part list must already be in the body, for example as the text of ToJson, because Parts in
// the arguments is not read here. The arguments only add headers and conditions. Failures up to
// and including decoding return an error alone; a checksum difference returns the error together
// with the result.
CompleteOutcome CompleteMultipartUpload(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& uploadId, std::shared_ptr<nimbra::Body> body,
    const CompleteMultipartUploadArgs* args, const StovikContext* given,
    const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "POST", bucket, object, given);
  req.SetParam("uploadId", uploadId);
  if (!body)
    return {std::nullopt, ClientError("upload body info should not be emtpy")};
  AttachBody(req, std::move(body));
  // Copied so that the expiry and the conditions can be added after the caller's own options.
  std::vector<Option> opts = options;
  if (args) {
    if (auto st = setUserMetadata(req, args->UserMeta); !st)
      return {std::nullopt, st.error()};
    if (!args->Process.empty())
      req.SetHeader("x-nimbra-process", args->Process);
    setOptionalNullHeaders(req,
                           {{"x-nimbra-content-crc32", args->ContentCrc32},
                            {"x-nimbra-content-crc32c", args->ContentCrc32c},
                            {"x-nimbra-content-crc32c-flag",
                             args->ContentCrc32cFlag ? "true" : "false"}});
    SetCrc64(req, args->ContentCrc64ECMA);
    opts.push_back(ObjectExpires(args->ObjectExpires));
    opts.push_back(IfMatch(args->IfMatch));
    opts.push_back(IfNoneMatch(args->IfNoneMatch));
  }
  BodyCloser closer{resp};
  if (auto st = ApplyOptions(req, opts, kOptionsFailed); !st)
    return {std::nullopt, st.error()};
  if (auto st = Exchange(cli, req, resp, ctx); !st)
    return {std::nullopt, st.error()};
  CompleteMultipartUploadResult r;
  if (auto st = DecodeBody(resp,
                           [&](const base::Json& j) {
                             ReadText(j, "location", r.Location);
                             ReadText(j, "bucket", r.Bucket);
                             ReadText(j, "key", r.Key);
                             ReadText(j, "eTag", r.ETag);
                           });
      !st)
    return {std::nullopt, st.error()};
  // Reads the values that come as headers and not in the JSON. A failure is only logged: the
  // service has already accepted the completion, and reporting an error could lead the caller to
  // repeat it. The fields concerned may then stay empty.
  if (auto st = handleGetOptions(
          resp, {getHeader("x-nimbra-content-crc32", &r.ContentCrc32),
                 getHeader("x-nimbra-content-crc32c", &r.ContentCrc32c),
                 getHeader("x-nimbra-version-id", &r.VersionId),
                 getHeader("x-nimbra-content-crc64ecma", &r.ContentCrc64ECMA)});
      !st)
    log::Warnf("Handle get options error: {}", st.error().message());
  // Compared only if the caller gave a CRC-32C. The match is on text, so a different spelling of
  // the same number counts as a difference, and so does a missing response header: client "123"
  // against server "" gives the error. The result is returned as well, since the completion itself
  // succeeded.
  if (args && !args->ContentCrc32c.empty() &&
      args->ContentCrc32c != r.ContentCrc32c) {
    return {r, ClientError(
                   fmt::format("crc32 is inconsistence, client: {}, server: {}",
                               args->ContentCrc32c, r.ContentCrc32c))};
  }
  return {r, std::nullopt};
}

base::Status AbortMultipartUpload(nimbra::Client& cli,
                                  const std::string& bucket,
                                  const std::string& object,
                                  const std::string& uploadId,
                                  const StovikContext* given,
                                  const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "DELETE", bucket, object, given);
  req.SetParam("uploadId", uploadId);
  BodyCloser closer{resp};
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  // There is no answer to decode, so the status of the exchange is the whole result.
  return Exchange(cli, req, resp, ctx);
}

// Fetches a single page. While IsTruncated is set, the caller asks again with NextPartNumberMarker
// as the new marker. It is a number in the result but text in the arguments, so 100 has to be
// passed back as "100".
base::Result<ListPartsResult> ListParts(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const std::string& uploadId, const ListPartsArgs* args,
    const StovikContext* given, const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "GET", bucket, object, given);
  req.SetParam("uploadId", uploadId);
  if (args) {
    if (!args->PartNumberMarker.empty())
      req.SetParam("partNumberMarker", args->PartNumberMarker);
    // Zero or less means not set, which leaves the page size to the service.
    if (args->MaxParts > 0)
      req.SetParam("maxParts", std::to_string(args->MaxParts));
  }
  BodyCloser closer{resp};
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  ListPartsResult r;
  TRY_STATUS(DecodeBody(resp, [&](const base::Json& j) {
    ReadText(j, "bucket", r.Bucket);
    ReadText(j, "key", r.Key);
    ReadText(j, "uploadId", r.UploadId);
    ReadText(j, "initiated", r.Initiated);
    if (const base::Json* o = FindKey(j, "owner"); o && !o->is_null())
      r.Owner = OwnerFromJson(*o);
    ReadText(j, "storageClass", r.StorageClass);
    ReadInt(j, "partNumberMarker", r.PartNumberMarker);
    ReadInt(j, "nextPartNumberMarker", r.NextPartNumberMarker);
    ReadInt(j, "maxParts", r.MaxParts);
    ReadBool(j, "isTruncated", r.IsTruncated);
    // A missing or null list gives an empty Parts, not an error.
    if (const base::Json* ps = FindKey(j, "parts"); ps && !ps->is_null()) {
      for (const auto& e : *ps) {
        ListPartType p;
        ReadInt(e, "partNumber", p.PartNumber);
        ReadText(e, "lastModified", p.LastModified);
        ReadText(e, "eTag", p.ETag);
        ReadInt(e, "size", p.Size);
        r.Parts.push_back(std::move(p));
      }
    }
  }));
  return r;
}

base::Result<ListMultipartUploadsResult> ListMultipartUploads(
    nimbra::Client& cli, const std::string& bucket,
    const ListMultipartUploadsArgs* args, const StovikContext* given,
    const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  // Filled in by hand because this request addresses the bucket, with no object key to pass to
  // Prepare. The default context therefore has to be chosen here too when none is given.
  req.SetMethod("GET");
  req.SetUri("/" + bucket);
  req.BucketName = bucket;
  StovikContext ctx = given ? *given : DefaultStovikContext();
  // The same parameter starts an upload when sent with POST to an object; with GET on the bucket
  // it lists the unfinished ones.
  req.SetParam("uploads", "");
  if (args) {
    if (!args->Delimiter.empty()) req.SetParam("delimiter", args->Delimiter);
    if (!args->KeyMarker.empty()) req.SetParam("keyMarker", args->KeyMarker);
    if (!args->Prefix.empty()) req.SetParam("prefix", args->Prefix);
    if (args->MaxUploads > 0)
      req.SetParam("maxUploads", std::to_string(args->MaxUploads));
  }
  BodyCloser closer{resp};
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  ListMultipartUploadsResult r;
  TRY_STATUS(DecodeBody(resp, [&](const base::Json& j) {
    ReadText(j, "bucket", r.Bucket);
    // When a delimiter is used, keys grouped under a shared prefix appear here and not in Uploads,
    // so a caller has to read both lists. To go on after a truncated page, NextKeyMarker is passed
    // back as KeyMarker.
    r.CommonPrefixes = PrefixesFromJson(j, "commonPrefixes");
    ReadText(j, "delimiter", r.Delimiter);
    ReadText(j, "prefix", r.Prefix);
    ReadBool(j, "isTruncated", r.IsTruncated);
    ReadText(j, "keyMarker", r.KeyMarker);
    ReadInt(j, "maxUploads", r.MaxUploads);
    ReadText(j, "nextKeyMarker", r.NextKeyMarker);
    if (const base::Json* us = FindKey(j, "uploads"); us && !us->is_null()) {
      for (const auto& e : *us) r.Uploads.push_back(UploadFromJson(e));
    }
  }));
  return r;
}

}  // namespace cloudsdk::services::stovik::api
