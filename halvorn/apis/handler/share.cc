/*
 * Serves the share routes in two groups. The uploads bind a request and hand it to the share
 * service, which does the storing; the credential, create and query routes call the cloud console
 * and return its answer as JSON. Handlers work in the same order: read and check the input, make
 * the one outside call, log the outcome, reply. The request binding merges JSON, query and form
 * values into one struct, while Summary picks fields out of a console answer for the log lines
 * alone.
 */
#include "halvorn/apis/handler/share.h"

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "base/url.h"
#include "halvorn/apis/service/share/share.h"
#include "halvorn/apis/webservice/multipart.h"
#include "halvorn/clients/cloudconsole/share.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::apis::handler {

namespace cc = clients::cloudconsole;
namespace svc = service::share;
using webservice::RequestContext;
using webservice::core::APIResult;

namespace {

// Starts counting when it is constructed, so handlers declare it first to include the reading of
// the request. The steady clock keeps the figure right when the system time is changed.
struct Stopwatch {
  std::chrono::steady_clock::time_point start =
      std::chrono::steady_clock::now();
  int64_t Ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
  }
};

struct uploadShareFileRequest {
  std::string FilePath, Path, Filename, SessionID, MessageID, PartID;
};

using Fields = std::map<std::string, std::string, std::less<>>;

// The form fields of a URL-encoded or multipart body.
base::Result<Fields> FormFields(RequestContext& c, std::string_view type) {
  // Stays empty for other content types, so the caller can ask for form fields without checking
  // the type first.
  Fields out;
  if (type.starts_with("application/x-www-form-urlencoded")) {
    TRY(std::string_view body, c.ReadBody());
    for (auto& [k, v] : base::ParseQuery(body)) {
      // The first value of a repeated key counts: path=a&path=b gives "a".
      if (!v.empty()) out.emplace(k, v.front());
    }
  } else if (type.starts_with("multipart/form-data")) {
    // Opened with the header as sent and not with the lower-cased `type`, because a multipart
    // boundary is case-sensitive.
    TRY(webservice::FormReader form,
        webservice::FormReader::Open(c.GetHeader("Content-Type"),
                                     [&c](char* buf, size_t size) {
                                       return c.ReadBodyPart(buf, size);
                                     }));
    // Only the fields bound below are kept; files pass by unread.
    static constexpr std::string_view kBound[] = {
        "filePath", "path", "filename", "sessionId", "messageId", "partId"};
    for (;;) {
      TRY(auto part, form.Next());
      if (!part) break;
      // Skips file parts, names nobody binds and repeats, so the first value wins here too, even
      // when it is empty. The text is read after this test, which keeps unwanted parts out of
      // memory.
      if (!part->filename.empty() || out.contains(part->name) ||
          std::ranges::find(kBound, part->name) == std::end(kBound)) {
        continue;
      }
      TRY(std::string value, form.Text());
      out.emplace(part->name, std::move(value));
    }
  }
  return out;
}

// A missing or null member leaves `out` as it was, so the query or the form can still supply it.
// Another type is refused and not converted: {"messageId": 7} gives "invalid request body:
// messageId must be a string".
base::Status ReadJSONField(const base::Json& j, const char* key,
                           std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string())
    return base::Failf("invalid request body: {} must be a string", key);
  out = it->get<std::string>();
  return {};
}

// Gathers the fields with a fixed precedence: JSON body, then query, then form. A malformed JSON
// body is an error even when the query holds all that is needed. Of the six fields just the file
// path is required; the others may end up empty.
base::Result<uploadShareFileRequest> bindUploadShareFileRequest(
    RequestContext& c) {
  uploadShareFileRequest r;
  // Lower-cased for matching. The search below accepts parameters after the type, as in
  // "application/json; charset=utf-8".
  const std::string type = base::ToLower(c.GetHeader("Content-Type"));
  if (type.find("application/json") != std::string::npos) {
    TRY(std::string_view body, c.ReadBody());
    auto j = base::ParseJson(body);
    if (!j) return base::Fail(base::Wrap(j.error(), "invalid request body"));
    if (!j->is_object())
      return base::Fail("invalid request body: a JSON object is required");
    TRY_STATUS(ReadJSONField(*j, "filePath", r.FilePath));
    TRY_STATUS(ReadJSONField(*j, "path", r.Path));
    TRY_STATUS(ReadJSONField(*j, "filename", r.Filename));
    TRY_STATUS(ReadJSONField(*j, "sessionId", r.SessionID));
    TRY_STATUS(ReadJSONField(*j, "messageId", r.MessageID));
    TRY_STATUS(ReadJSONField(*j, "partId", r.PartID));
  }
  // For a type that starts with application/json this gives an empty map, so the form lookups
  // below find nothing.
  TRY(Fields form, FormFields(c, type));
  auto formValue = [&](std::string_view k) -> std::string {
    auto it = form.find(k);
    return it == form.end() ? "" : std::string(base::TrimSpace(it->second));
  };
  auto query = [&](std::string_view k) {
    return base::TrimmedSpace(c.Query(k));
  };
  // A bound filePath is kept as sent; the service trims and checks it.
  if (r.FilePath.empty()) {
    // The first candidate that is not blank wins, and both query names come before both form
    // names. A body of {"path": " a.txt "} with ?filePath=b.txt therefore gives "a.txt".
    for (std::string v :
         {std::string(base::TrimSpace(r.Path)), query("filePath"),
          query("path"), formValue("filePath"), formValue("path")}) {
      if (!v.empty()) {
        r.FilePath = std::move(v);
        break;
      }
    }
    if (r.FilePath.empty()) return base::Fail("filePath is required");
  }
  struct Field {
    const char* key;
    std::string* out;
  };
  // A blank value counts as missing and falls through to the next source: {"partId": " "} with
  // ?partId=p1 gives "p1". Unlike filePath, these are trimmed here whatever source they come from.
  for (Field f :
       {Field{"filename", &r.Filename}, Field{"sessionId", &r.SessionID},
        Field{"messageId", &r.MessageID}, Field{"partId", &r.PartID}}) {
    std::string v(base::TrimSpace(*f.out));
    if (v.empty()) v = query(f.key);
    if (v.empty()) v = formValue(f.key);
    *f.out = std::move(v);
  }
  return r;
}

// {code, message, result.id} of a console answer; empty where it differs.
struct shareProxyResponseSummary {
  // 0 also stands for a code that was missing or not an integer, as in {"code": "0"}.
  int64_t Code = 0;
  std::string Message;
  std::string ID;
};

// Each member is tested for its type before it is read, so an answer of an unexpected shape leaves
// defaults in the log line and does not fail the request.
shareProxyResponseSummary Summary(const base::Json& j) {
  shareProxyResponseSummary s;
  if (!j.is_object()) return s;
  if (auto it = j.find("code"); it != j.end() && it->is_number_integer())
    s.Code = it->get<int64_t>();
  if (auto it = j.find("message"); it != j.end() && it->is_string())
    s.Message = it->get<std::string>();
  if (auto it = j.find("result"); it != j.end() && it->is_object()) {
    if (auto id = it->find("id"); id != it->end() && id->is_string())
      s.ID = id->get<std::string>();
  }
  return s;
}

base::Result<base::Json> parseJSONResponse(std::string_view bytes) {
  return base::ParseJson(bytes);
}

}  // namespace

// Everything else is false, the empty string included, so a request without the parameter counts
// as "no".
bool isTruthy(std::string_view v) {
  std::string t = base::ToLower(base::TrimSpace(v));
  return t == "1" || t == "y" || t == "on" || t == "yes" || t == "true";
}

// Walks arrays and objects recursively and changes the tree in place. A matching key has its value
// replaced whatever its type, so an object under "sessionToken" becomes the mask as a whole and is
// not descended into. The key must have one of the four spellings exactly; a new secret field has
// to be added here.
void MaskShareSecrets(base::Json& j) {
  if (j.is_array()) {
    for (auto& v : j) MaskShareSecrets(v);
    return;
  }
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k == "secretAccessKey" || k == "secret_access_key" ||
        k == "sessionToken" || k == "session_token") {
      *it = kSecretMask;
    } else {
      MaskShareSecrets(*it);
    }
  }
}

APIResult UploadShareFile(RequestContext& c) {
  Stopwatch sw;
  auto log = infra::dlog::APP(c.Ctx());
  auto req = bindUploadShareFileRequest(c);
  if (!req) {
    log.Warnf("[share] upload file rejected: elapsedMs={} err={}", sw.Ms(),
              req.error().message());
    return base::Fail(req.error());
  }
  // The session id is not passed on; it is bound for the log lines. The other ids go to the
  // service and are logged from its result on success.
  auto res = svc::UploadShareFile(
      c.Ctx(), {req->FilePath, req->Filename, req->MessageID, req->PartID});
  if (!res) {
    log.Errorf(
        "[share] upload file failed: filePath={} filename={} sessionId={} "
        "messageId={} partId={} elapsedMs={} err={}",
        req->FilePath, req->Filename, req->SessionID, req->MessageID,
        req->PartID, sw.Ms(), res.error().message());
    return base::Fail(res.error());
  }
  log.Infof(
      "[share] upload file success: filePath={} filename={} size={} "
      "endpoint={} objectKey={} sessionId={} messageId={} partId={} "
      "elapsedMs={}",
      req->FilePath, res->Filename, res->Size, res->Endpoint, res->ObjectKey,
      req->SessionID, res->MessageID, res->PartID, sw.Ms());
  return svc::ToJson(*res);
}

APIResult UploadShareJSON(RequestContext& c) {
  Stopwatch sw;
  auto log = infra::dlog::APP(c.Ctx());
  // Logs and wraps up a failure in one place, so that each early exit below reports the elapsed
  // time.
  auto fail = [&](base::Error err) -> APIResult {
    log.Errorf("[share] upload json failed: elapsedMs={} err={}", sw.Ms(),
               err.message());
    return base::Fail(std::move(err));
  };
  // An announced body over the limit is refused without reading it; one of
  // unknown length is read one byte past the limit at most.
  if (auto n = c.ContentLength(); n && *n > uint64_t(svc::kMaxShareJSONSize))
    return fail(base::Error("share snapshot size exceeds limit"));
  std::string body;
  if (c.HasBody()) {
    // The extra byte tells a body of exactly the limit from a longer one, which would otherwise
    // look the same once cut off.
    auto read = c.ReadBodyUpTo(size_t(svc::kMaxShareJSONSize) + 1);
    if (!read) return fail(read.error());
    body = std::move(*read);
  }
  auto res = svc::UploadShareJSON(c.Ctx(), body);
  if (!res) return fail(res.error());
  log.Infof(
      "[share] upload json success: size={} endpoint={} objectKey={} "
      "elapsedMs={}",
      res->Size, res->Endpoint, res->ObjectKey, sw.Ms());
  return svc::ToJson(*res);
}

APIResult GetShareCredentialDebug(RequestContext& c) {
  auto raw = cc::GetShareCredentialRaw(c.Ctx(), isTruthy(c.Query("refresh")));
  if (!raw) {
    infra::dlog::APP(c.Ctx()).Errorf(
        "[share] get credential debug failed: err={}", raw.error().message());
    return base::Fail(raw.error());
  }
  // The masking needs a parsed tree, so an answer that is not JSON ends in the parse error and its
  // raw text is not used as the reply. MaskShareSecrets has to run before the return, as this is
  // the last point where the values can be replaced.
  TRY(base::Json j, parseJSONResponse(*raw));
  MaskShareSecrets(j);
  return j;
}

APIResult CreateShare(RequestContext& c) {
  Stopwatch sw;
  auto log = infra::dlog::APP(c.Ctx());
  auto body = c.ReadBody();
  if (!body) {
    log.Errorf("[share] create share read body failed: err={}",
               body.error().message());
    return base::Fail(body.error());
  }
  const size_t request_bytes = body->size();
  // The parse is a check and its result is dropped; the console gets the body as it was received,
  // with its key order and spacing. Any JSON value passes, not just an object.
  if (!base::ParseJson(*body)) {
    log.Warnf(
        "[share] create share rejected: requestBytes={} reason=invalid_json",
        request_bytes);
    return base::Fail("invalid share json");
  }
  auto answer = cc::CreateShare(c.Ctx(), *body);
  if (!answer) {
    log.Errorf(
        "[share] create share failed: requestBytes={} elapsedMs={} err={}",
        request_bytes, sw.Ms(), answer.error().message());
    return base::Fail(answer.error());
  }
  auto parsed = parseJSONResponse(*answer);
  if (!parsed) {
    log.Errorf(
        "[share] create share parse response failed: requestBytes={} "
        "responseBytes={} elapsedMs={} err={}",
        request_bytes, answer->size(), sw.Ms(), parsed.error().message());
    return base::Fail(parsed.error());
  }
  // "Success" here means that the console answered with JSON. Its own code is logged but not
  // judged, so an answer such as {"code": 7} still goes to the caller unchanged.
  auto s = Summary(*parsed);
  log.Infof(
      "[share] create share success: code={} message={} shareId={} "
      "requestBytes={} responseBytes={} elapsedMs={}",
      s.Code, s.Message, s.ID, request_bytes, answer->size(), sw.Ms());
  // Summary holds copies, so the tree can be moved out once the log line is written.
  return std::move(*parsed);
}

APIResult QueryShare(RequestContext& c) {
  Stopwatch sw;
  auto log = infra::dlog::APP(c.Ctx());
  const std::string code = base::TrimmedSpace(c.Query("code"));
  if (code.empty()) {
    log.Warnf("[share] query share rejected: reason=missing_code");
    return base::Fail("code is required");
  }
  // Optional: an empty type is passed on, whereas an empty code is refused above without calling
  // the console.
  const std::string type = base::TrimmedSpace(c.Query("type"));
  auto answer = cc::QueryShare(c.Ctx(), code, type);
  if (!answer) {
    log.Errorf(
        "[share] query share failed: code={} type={} elapsedMs={} err={}", code,
        type, sw.Ms(), answer.error().message());
    return base::Fail(answer.error());
  }
  auto parsed = parseJSONResponse(*answer);
  if (!parsed) {
    log.Errorf(
        "[share] query share parse response failed: code={} type={} "
        "responseBytes={} elapsedMs={} err={}",
        code, type, answer->size(), sw.Ms(), parsed.error().message());
    return base::Fail(parsed.error());
  }
  auto s = Summary(*parsed);
  log.Infof(
      "[share] query share success: code={} type={} responseCode={} "
      "message={} shareId={} responseBytes={} elapsedMs={}",
      code, type, s.Code, s.Message, s.ID, answer->size(), sw.Ms());
  return std::move(*parsed);
}

}  // namespace halvorn::apis::handler
