/*
 * Turns object-storage calls into HTTP requests and reads the answers back into result structs. An
 * operation fills a StovikRequest with method, URI, query parameters and perhaps a JSON body,
 * applies the call options, hands it to Exchange, and then takes its result from the response's
 * headers or body. The ToJson overloads shape the JSON, two of them for bodies built here.
 * Downloads and selects return the body open for the caller to close, while operations that need
 * just the status or headers release it themselves. The presigned-URL function stands apart: it
 * builds and signs a request but does not pass it to Exchange.
 */
#include "cloudsdk/services/stovik/api/object_read.h"

#include <fmt/format.h>

#include <cstdio>

#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/nimbra/json.h"
#include "cloudsdk/services/stovik/api/operation.h"
#include "cloudsdk/util/log/logger.h"
#include "cloudsdk/util/util.h"

namespace cloudsdk::services::stovik::api {

namespace log = util::log;
using OJ = base::OrderedJson;

namespace {

// An absent map becomes JSON null, so its key still appears in the serialization objects built
// below.
OJ OptionalMap(const std::optional<std::map<std::string, std::string>>& m) {
  return m ? OJ(*m) : OJ(nullptr);
}

// `name=value` query parameters of the download overrides.
void AddDownloadParams(StovikRequest& req,
                       const std::map<std::string, std::string>& params) {
  // A key found in the allowed list is sent with a "response" prefix, so "ContentType" becomes the
  // parameter "responseContentType". A key starting with "x-nimbra-" goes out unchanged, and one
  // that fits neither test is dropped without an error.
  const auto& allowed = GET_OBJECT_ALLOWED_RESPONSE_HEADERS();
  for (const auto& [k, v] : params) {
    if (std::find(allowed.begin(), allowed.end(), k) != allowed.end()) {
      req.SetParam("response" + k, v);
    } else if (k.starts_with("x-nimbra-")) {
      req.SetParam(k, v);
    }
  }
}

// One value asks for everything from that byte on, two give a first and last byte, both inclusive.
// {100} becomes "bytes=100-", and {0, 99} becomes "bytes=0-99", which is 100 bytes. An empty list
// sets no header, and values after the second are ignored.
void AddRange(StovikRequest& req, const std::vector<int64_t>& ranges) {
  if (ranges.size() == 1) {
    req.SetHeader("Range", fmt::format("bytes={}-", ranges[0]));
  } else if (ranges.size() >= 2) {
    req.SetHeader("Range", fmt::format("bytes={}-{}", ranges[0], ranges[1]));
  }
}

// Shared by GetObject and GetObjectWithArgs. `args` and `options` may each be null on their own,
// but the If-* conditions in `args` travel as options, so they take effect when both pointers are
// set.
base::Result<GetObjectResult> Download(nimbra::Client& cli,
                                       const std::string& bucket,
                                       const std::string& object,
                                       const StovikContext* given,
                                       const GetObjectArgs* args,
                                       const std::vector<Option>* options) {
  // Checked before anything is built: with an empty key the request would no longer name an
  // object.
  if (object.empty())
    return base::Fail("get object don't accept \"\" as a parameter");
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "GET", bucket, object, given);
  if (args) {
    AddDownloadParams(req, args->Params);
    AddRange(req, args->Ranges);
  }
  if (options) {
    // The caller's vector is const, so the conditions are added to a copy. They come after the
    // caller's own options.
    std::vector<Option> opts = *options;
    if (args) {
      opts.push_back(IfMatch(args->IfMatch));
      opts.push_back(IfNoneMatch(args->IfNoneMatch));
      opts.push_back(IfModifiedSince(args->IfModifiedSince));
      opts.push_back(IfUnModifiedSince(args->IfUnModifiedSince));
    }
    TRY_STATUS(ApplyOptions(req, opts, kOptionsFailed));
  }
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  GetObjectResult r;
  // Metadata that cannot be read is logged and does not fail the download: the caller still gets
  // the body, with whatever fields were filled.
  if (auto st = handleGetOptions(resp, getObjectMetaOptions(r)); !st)
    log::Warnf("Handle get options error: {}", st.error().message());
  // The body is handed over open, with no CloseBody on this path, because the caller streams from
  // it after this function returns.
  r.Body = resp.Body();
  return r;
}

// The operations that send no body and read nothing but the status.
base::Status Plain(nimbra::Client& cli, std::string_view method,
                   const std::string& bucket, const std::string& object,
                   std::string_view param, const StovikContext* given,
                   const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, method, bucket, object, given);
  // An empty `param` addresses the object itself, as DeleteObject does. "acl" or "tagging" narrows
  // the request to that part of the object. Dropping the parameter would turn DeleteObjectAcl or
  // DeleteObjectTag into a plain DELETE of the object.
  if (!param.empty()) req.SetParam(std::string(param), "");
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  // Nobody reads this answer, so the body has to be released here.
  CloseBody(resp);
  return {};
}

}  // namespace

// --- JSON ---

base::OrderedJson ToJson(const SelectObjectArgs& a) {
  // Serializes just the SelectRequest part. SelectType is not in the JSON; SelectObject sends it
  // as a query parameter.
  const SelectObjectRequest& r = a.SelectRequest;
  OJ req = OJ::object();
  req["expression"] = r.Expression;
  req["expressionType"] = r.ExpressionType;
  // Writing null first fixes the key's place in the ordered object and keeps it present when the
  // part is absent. The assignment below then replaces the value without moving the key. The same
  // pattern serves outputSerialization and requestProgress.
  req["inputSerialization"] = nullptr;
  if (const auto& in = r.InputSerialization) {
    req["inputSerialization"] = OJ{{"compressionType", in->CompressionType},
                                   {"csv", OptionalMap(in->CsvParams)},
                                   {"json", OptionalMap(in->JsonParams)}};
  }
  req["outputSerialization"] = nullptr;
  if (const auto& out = r.OutputSerialization) {
    req["outputSerialization"] = OJ{{"outputHeader", out->OutputHeader},
                                    {"csv", OptionalMap(out->CsvParams)},
                                    {"json", OptionalMap(out->JsonParams)}};
  }
  req["requestProgress"] = nullptr;
  if (const auto& p = r.RequestProgress)
    req["requestProgress"] = OJ{{"enabled", p->Enabled}};
  return OJ{{"selectRequest", std::move(req)}};
}

// Keys "a" and "b" give {"objects":[{"key":"a"},{"key":"b"}]}. DeleteMultipleObjects takes a
// finished body and does not call this itself.
base::OrderedJson ToJson(const DeleteMultipleObjectsArgs& a) {
  // An absent list is written as null, while a present but empty one becomes [].
  if (!a.Objects) return OJ{{"objects", nullptr}};
  OJ list = OJ::array();
  for (const auto& o : *a.Objects) list.push_back(OJ{{"key", o.Key}});
  return OJ{{"objects", std::move(list)}};
}

// The keys and their order come from the Visit overloads for the grant records in the header, so a
// new grant field has to be added there.
base::OrderedJson ToJson(const GrantType& g) { return util::Encode(g); }

// Wraps the grants in one object and keeps absent (null) apart from empty ([]). PutObjectAcl
// expects its body ready-made, so this conversion is not part of that call.
base::OrderedJson ToJson(const PutObjectAclArgs& a) {
  if (!a.AccessControlList) return OJ{{"accessControlList", nullptr}};
  OJ list = OJ::array();
  for (const auto& g : *a.AccessControlList) list.push_back(ToJson(g));
  return OJ{{"accessControlList", std::move(list)}};
}

// Absence is kept at two levels: no ObjectTags gives {"tagSet":null}, and a set without TagInfo
// gives {"tagInfo":null} inside the array. One set with the tag k=v gives
// {"tagSet":[{"tagInfo":[{"key":"k","value":"v"}]}]}.
base::OrderedJson ToJson(const PutObjectTagArgs& a) {
  if (!a.ObjectTags) return OJ{{"tagSet", nullptr}};
  OJ sets = OJ::array();
  for (const auto& s : *a.ObjectTags) {
    OJ info = nullptr;
    if (s.TagInfo) {
      info = OJ::array();
      for (const auto& t : *s.TagInfo)
        info.push_back(OJ{{"key", t.Key}, {"value", t.Value}});
    }
    sets.push_back(OJ{{"tagInfo", std::move(info)}});
  }
  return OJ{{"tagSet", std::move(sets)}};
}

base::Result<GrantType> GrantFromJson(const base::Json& j) {
  return util::ReadRecord<GrantType>(j, util::KeyMatch::kExactThenFold);
}

// --- Operations ---

base::Result<GetObjectResult> GetObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const StovikContext* ctx, const std::map<std::string, std::string>& params,
    const std::vector<int64_t>& ranges) {
  // The If-* fields stay empty, and the null options pointer makes Download skip its option step
  // altogether.
  GetObjectArgs args;
  args.Params = params;
  args.Ranges = ranges;
  return Download(cli, bucket, object, ctx, &args, nullptr);
}

base::Result<GetObjectResult> GetObjectWithArgs(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const StovikContext* ctx, const GetObjectArgs* args,
    const std::vector<Option>& options) {
  // The options pointer is non-null here even for an empty vector, which is what lets Download
  // apply the conditions in `args`. A null `args` is accepted and leaves just the options.
  return Download(cli, bucket, object, ctx, args, &options);
}

base::Result<GetObjectMetaResult> GetObjectMeta(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const StovikContext* given, const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "HEAD", bucket, object, given);
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  // Created after Exchange succeeds, so the response is released on whichever path leaves the
  // function. The metadata itself comes from headers, as an answer to HEAD carries no content.
  BodyCloser closer{resp};
  GetObjectMetaResult r;
  // As in Download, unreadable metadata is logged and the partly filled result is still returned
  // as a success.
  if (auto st = handleGetOptions(resp, getObjectMetaOptions(r)); !st)
    log::Warnf("Handle get options error: {}", st.error().message());
  return r;
}

base::Result<OptionsObjectResult> OptionsObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const OptionsObjectArgs* args, const StovikContext* given,
    const std::vector<Option>& options) {
  // `args` is dereferenced below without further checks, so null has to be refused first.
  if (!args) return base::Fail(ClientError("OptionsObject args is required"));
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "OPTIONS", bucket, object, given);
  // The three preflight headers are appended to a copy of the caller's options, so they are
  // applied together with them and any failure is reported under one message.
  std::vector<Option> opts = options;
  opts.push_back(setHeader("Origin", args->Origin));
  opts.push_back(
      setHeader("Access-Control-Request-Method", args->RequestMethod));
  // Joins the names with commas and no spaces: {"x-a", "x-b"} becomes "x-a,x-b". An empty list
  // gives an empty string, and the option is still added.
  std::string headers;
  for (size_t i = 0; i < args->RequestHeaders.size(); ++i) {
    if (i) headers += ",";
    headers += args->RequestHeaders[i];
  }
  opts.push_back(setHeader("Access-Control-Request-Headers", headers));
  TRY_STATUS(ApplyOptions(req, opts, "Handle options error"));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  BodyCloser closer{resp};
  OptionsObjectResult r;
  if (auto st = handleGetOptions(
          resp,
          {getHeader("Access-Control-Allow-Credentials", &r.AllowCredentials),
           getHeader("Access-Control-Allow-Headers", &r.AllowHeaders),
           getHeader("Access-Control-Allow-Methods", &r.AllowMethods),
           getHeader("Access-Control-Allow-Origin", &r.AllowOrigin),
           getHeader("Access-Control-Expose-Headers", &r.ExposeHeaders),
           getHeader("Access-Control-Max-Age", &r.MaxAge)});
      !st) {
    // Unlike GetObjectMeta, a header that cannot be read fails the call, since these headers are
    // the whole result. The closer still releases the body.
    return base::Fail(ClientError(
        fmt::format("Handle get options error: {}", st.error().message())));
  }
  return r;
}

base::Result<SelectObjectResult> SelectObject(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const SelectObjectArgs* args, const StovikContext* given,
    const std::vector<Option>& options) {
  // Refused before the request is built, because both the query parameter and the JSON body are
  // read from `args`.
  if (!args) return base::Fail(ClientError("SelectObject args is required"));
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "POST", bucket, object, given);
  req.SetParam("select", "");
  req.SetParam("type", args->SelectType);
  // The body is made and attached before the caller's options are applied, so a serialization
  // failure ends the call before Exchange.
  TRY(std::string json, nimbra::Marshal(ToJson(*args)));
  TRY(auto body, nimbra::NewBodyFromBytes(std::move(json)));
  req.SetBody(std::move(body));
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  // The selected data is passed on unread and not closed here. Closing it would leave the caller
  // with nothing to stream.
  return SelectObjectResult{resp.Body()};
}

base::Status DeleteObject(nimbra::Client& cli, const std::string& bucket,
                          const std::string& object,
                          const std::string& versionId,
                          const StovikContext* given,
                          const std::vector<Option>& options) {
  // Insertion at the front needs a copy, since `options` is const. An empty versionId adds no
  // parameter.
  std::vector<Option> opts = options;
  // The version id goes first, so that a caller's option may replace it.
  if (!versionId.empty())
    opts.insert(opts.begin(), setParam("versionId", versionId));
  return Plain(cli, "DELETE", bucket, object, "", given, opts);
}

base::Result<DeleteMultipleObjectsResult> DeleteMultipleObjects(
    nimbra::Client& cli, const std::string& bucket,
    std::shared_ptr<nimbra::Body> body, const StovikContext* given,
    const std::vector<Option>& options) {
  if (!body)
    return base::Fail(
        ClientError("DeleteMultipleObjects body should not be emtpy"));
  // This request addresses the bucket and has no object key, so the method, URI "/bucket", bucket
  // name and fallback to the default context are set by hand instead of through Prepare.
  StovikRequest req;
  StovikResponse resp;
  req.SetMethod("POST");
  req.SetUri("/" + bucket);
  req.BucketName = bucket;
  StovikContext ctx = given ? *given : DefaultStovikContext();
  req.SetParam("delete", "");
  req.SetHeader("Content-Type", "application/json; charset=utf-8");
  AttachBody(req, std::move(body));
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  DeleteMultipleObjectsResult r;
  // An answer of zero length has no JSON to decode, so it is returned as a success with an empty
  // error list. The body is closed here because this path does not reach DecodeBody.
  if (resp.Header("Content-Length") == "0") {
    CloseBody(resp);
    return r;
  }
  // A successful status can still list keys that failed, and those land in Errors while the
  // function returns success. Callers must look at Errors as well as at the result.
  TRY_STATUS(DecodeBody(resp, [&](const base::Json& j) {
    const base::Json* errors = FindKey(j, "errors");
    // A missing or null "errors" means no failures were reported. Iteration starts after this
    // check because `errors` may be a null pointer.
    if (!errors || errors->is_null()) return;
    for (const auto& e : *errors) {
      DeleteObjectResult d;
      ReadText(e, "key", d.Key);
      ReadText(e, "code", d.Code);
      ReadText(e, "message", d.Message);
      r.Errors.push_back(std::move(d));
    }
  }));
  return r;
}

base::Status PutObjectAcl(nimbra::Client& cli, const std::string& bucket,
                          const std::string& object,
                          const std::string& cannedAcl,
                          std::shared_ptr<nimbra::Body> aclBody,
                          const std::vector<std::string>& grantRead,
                          const std::vector<std::string>& grantFullControl,
                          const StovikContext* given,
                          const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "PUT", bucket, object, given);
  req.SetParam("acl", "");
  // Counts how many of the four ways to give an ACL the caller filled in: canned name, read
  // grantees, full-control grantees, body.
  int methods = 0;
  if (!cannedAcl.empty()) {
    ++methods;
    if (cannedAcl == "private" || cannedAcl == "public-read" ||
        cannedAcl == "public-read-write")
      req.SetHeader("x-nimbra-acl", cannedAcl);
  }
  if (!grantRead.empty()) {
    ++methods;
    req.SetHeader("x-nimbra-grant-read", GrantIds(grantRead));
  }
  if (!grantFullControl.empty()) {
    ++methods;
    req.SetHeader("x-nimbra-grant-full-control", GrantIds(grantFullControl));
  }
  if (aclBody) {
    ++methods;
    req.SetHeader("Content-Type", "application/json;charset=utf-8");
    req.SetBody(std::move(aclBody));
  }
  // Zero is refused as well as two or more. A canned name together with a read list counts 2 and
  // fails here, before the options are applied or anything is exchanged.
  if (methods != 1) {
    return base::Fail(ClientError(
        "STOVIK only support one acl setting method at the same time"));
  }
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  CloseBody(resp);
  return {};
}

base::Result<GetObjectAclResult> GetObjectAcl(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const StovikContext* given, const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "GET", bucket, object, given);
  req.SetParam("acl", "");
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  GetObjectAclResult r;
  // The decoding callback returns nothing, so a grant that cannot be read is carried out through
  // this variable. The callback stops at the first such grant.
  std::optional<base::Error> bad;
  TRY_STATUS(DecodeBody(resp, [&](const base::Json& j) {
    const base::Json* list = FindKey(j, "accessControlList");
    // An answer without a list, or with a null one, yields an empty AccessControlList and counts
    // as success.
    if (!list || list->is_null()) return;
    for (const auto& g : *list) {
      auto grant = GrantFromJson(g);
      if (!grant) {
        bad = grant.error();
        return;
      }
      r.AccessControlList.push_back(std::move(*grant));
    }
  }));
  // Must follow DecodeBody, which cannot itself report a bad grant. Without this check a list cut
  // short at that grant would be returned as complete.
  if (bad) return base::Fail(*bad);
  return r;
}

base::Status DeleteObjectAcl(nimbra::Client& cli, const std::string& bucket,
                             const std::string& object,
                             const StovikContext* ctx,
                             const std::vector<Option>& options) {
  return Plain(cli, "DELETE", bucket, object, "acl", ctx, options);
}

base::Status RestoreObject(nimbra::Client& cli, const std::string& bucket,
                           const std::string& object,
                           const std::string& restoreTier, int restoreDays,
                           const StovikContext* given,
                           const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "POST", bucket, object, given);
  // This parameter marks the POST as a restore. The days and tier travel as headers, and no body
  // is attached.
  req.SetParam("restore", "");
  req.SetHeader("x-nimbra-restore-days", std::to_string(restoreDays));
  req.SetHeader("x-nimbra-restore-tier", restoreTier);
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  CloseBody(resp);
  return {};
}

base::Result<std::string> GetObjectSymlink(nimbra::Client& cli,
                                           const std::string& bucket,
                                           const std::string& link,
                                           const StovikContext* given,
                                           const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "GET", bucket, link, given);
  req.SetParam("symlink", "");
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  // The answer lies in two headers, so the body can be released unread before they are looked at.
  CloseBody(resp);
  std::string target = resp.Header("x-nimbra-symlink-target");
  std::string in_bucket = resp.Header("x-nimbra-symlink-bucket");
  if (!in_bucket.empty()) return "stovik://" + in_bucket + "/" + target;
  return target;
}

base::Status PutObjectTag(nimbra::Client& cli, const std::string& bucket,
                          const std::string& object,
                          const PutObjectTagArgs& tags,
                          const StovikContext* given,
                          const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "PUT", bucket, object, given);
  req.SetParam("tagging", "");
  // Tags are turned into JSON before the options and the exchange, so a failure here leaves the
  // stored tags untouched.
  TRY(std::string json, nimbra::Marshal(ToJson(tags)));
  TRY(auto body, nimbra::NewBodyFromString(std::move(json)));
  req.SetBody(std::move(body));
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  CloseBody(resp);
  return {};
}

base::Result<std::map<std::string, base::Json>> GetObjectTag(
    nimbra::Client& cli, const std::string& bucket, const std::string& object,
    const StovikContext* given, const std::vector<Option>& options) {
  StovikRequest req;
  StovikResponse resp;
  StovikContext ctx = Prepare(req, "GET", bucket, object, given);
  req.SetParam("tagging", "");
  TRY_STATUS(ApplyOptions(req, options, kOptionsFailed));
  TRY_STATUS(Exchange(cli, req, resp, ctx));
  // The function has many early returns, and this guard releases the body on all of them.
  BodyCloser closer{resp};
  std::map<std::string, base::Json> tags;
  auto body = resp.Body();
  // No body, empty text, a missing or empty "tagSet" and a missing or null "tagInfo" all mean an
  // untagged object and give an empty map. Text that is not valid JSON is an error instead.
  if (!body) return tags;
  TRY(std::string text, util::ReadAll(*body));
  if (text.empty()) return tags;
  TRY(base::Json j, base::ParseJson(text));
  const base::Json* sets = FindKey(j, "tagSet");
  if (!sets || !sets->is_array() || sets->empty()) return tags;
  // Just the first tag set is read, and later ones are ignored. The emptiness check above makes
  // index 0 valid.
  const base::Json* info = FindKey((*sets)[0], "tagInfo");
  if (!info || info->is_null()) return tags;
  if (!info->is_object()) return base::Fail("tagInfo is not an object");
  for (auto it = info->begin(); it != info->end(); ++it)
    tags[it.key()] = it.value();
  return tags;
}

base::Status DeleteObjectTag(nimbra::Client& cli, const std::string& bucket,
                             const std::string& object,
                             const StovikContext* ctx,
                             const std::vector<Option>& options) {
  return Plain(cli, "DELETE", bucket, object, "tagging", ctx, options);
}

std::string GeneratePresignedUrlInternal(
    const nimbra::NimbraClientConfiguration& conf, const auth::Signer& signer,
    const std::string& bucket, const std::string& object, int expireInSeconds,
    const std::map<std::string, std::string>* headers,
    const std::string& method, const std::map<std::string, std::string>* params,
    bool pathStyle) {
  StovikRequest req;
  // The default is put in before the checks below, so an empty method gets the same key check as
  // an explicit "GET".
  req.SetMethod(method.empty() ? "GET" : method);
  if (!bucket.empty() && !ValidBucketName(bucket)) {
    log::Warnf("invalid bucket name: {}", bucket);
    return "";
  }
  if (req.Method() == "GET") {
    if (auto st = validateObjectKey(object); !st) {
      std::printf("cannot generate presigned url: %s",
                  st.error().message().c_str());
      std::fflush(stdout);
      return "";
    }
  }
  // Without keys there is nothing to sign with.
  if (!conf.Credentials) return "";
  req.SetEndpoint(conf.Endpoint);
  std::string host = req.Host();
  // A host counts as a custom domain if the configuration says so or if it looks like one. Such a
  // host is not given the bucket as a prefix.
  const bool cname = conf.CnameEnabled || isCnameLikeHost(host);
  std::string path = "/" + bucket + "/" + object;
  // For bucket "b", key "k" and host "h", the usual result is host "b.h" with path "/k". A custom
  // domain keeps "h" and also uses "/k". Path style or an IP host keeps "h" with "/b/k", since an
  // IP address cannot take a bucket name as a subdomain. On a custom domain that last path goes
  // through getCnameUri.
  if (!pathStyle && !bucket.empty() && !isIpHost(host)) {
    path = "/" + object;
    if (!cname) host = bucket + "." + host;
  } else if (cname) {
    path = getCnameUri(path);
  }
  // The same `host` value goes into the request, the Host header and the final link, so what is
  // signed and what is later contacted agree.
  req.SetHost(host);
  req.SetUri(path);
  req.SetHeader("Host", host);
  if (headers) {
    for (const auto& [k, v] : *headers) req.SetHeader(k, v);
  }
  if (params) {
    for (const auto& [k, v] : *params) req.SetParam(k, v);
  }
  // Works on a copy, so a validity given for this link does not change the shared configuration.
  auth::SignOptions opts = conf.SignOption;
  if (expireInSeconds != 0) opts.ExpireSeconds = expireInSeconds;
  if (!conf.Credentials->SessionToken.empty())
    req.SetParam("x-nimbra-security-token", conf.Credentials->SessionToken);
  // Headers, parameters and the session token are in place by now because the signer works on the
  // request as it stands. Anything new that the signature should take into account belongs above
  // this call.
  signer.Sign(&req, &*conf.Credentials, &opts);
  // A link cannot carry headers, so the signature is copied from the Authorization header into the
  // query. This has to happen after Sign and before QueryString is read.
  req.SetParam("authorization", req.Header("Authorization"));
  // The request was given the raw path, and encoding is applied here for the link. Encoding `path`
  // earlier as well would encode it twice.
  return fmt::format("{}://{}{}?{}", req.Protocol(), host,
                     util::UriEncode(path, false), req.QueryString());
}

}  // namespace cloudsdk::services::stovik::api
