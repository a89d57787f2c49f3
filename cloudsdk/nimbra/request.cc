/*
 * Fills in the body, length and id headers of a request, and turns an HTTP response into status
 * fields, a service error or decoded JSON. ParseResponse works on the response stored by
 * SetHttpResponse, so it must run after it. For a status of 400 or more it consumes the body to
 * build the error; for lower ones it leaves the stream for ParseJsonBody or another reader.
 */
#include "cloudsdk/nimbra/request.h"

#include <sstream>

#include "base/json/json.h"
#include "base/strings.h"
#include "cloudsdk/util/util.h"

namespace cloudsdk::nimbra {
namespace {

// Error bodies are small; a peer that sends more is cut off here.
constexpr size_t kMaxErrorBody = 1 << 20;
// Result bodies decoded as JSON.
constexpr size_t kMaxJsonBody = size_t(256) << 20;

// Reads up to `limit` bytes; a read error ends the reading and keeps what was
// read.
std::string ReadSome(util::Reader& r, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // Asking for no more than the remaining room makes the limit exact.
    auto n = r.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

std::string CodeFromStatus(int status, std::string_view statusText) {
  switch (status) {
    case 400:
      return "InvalidHTTPRequest";
    case 403:
      return "AccessDenied";
    case 412:
      return "PreconditionFailed";
    case 500:
      return "InternalError";
    default:
      break;
  }
  // Other statuses take their code from the reason phrase: "404 Not Found" becomes "NotFound", and
  // a text without a space gives an empty code.
  auto sp = statusText.find(' ');
  if (sp == std::string_view::npos) return "";
  return base::ReplaceAll(statusText.substr(sp + 1), " ", "");
}

// Decodes the first JSON value of `body` into `err`, matching keys without
// regard to case. False when the text is not JSON or a value has the wrong
// type; `err` may then be partly filled.
bool DecodeServiceError(const std::string& body, NimbraServiceError* err) {
  nlohmann::ordered_json j;
  try {
    // Extraction from a stream stops after the first value, so trailing text is not an error as it
    // would be with a plain parse.
    std::istringstream in(body);
    in >> j;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  // A null document, like a null field below, counts as decoded and leaves the caller's preset
  // values in place.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  for (const auto& [key, value] : j.items()) {
    std::string* field = nullptr;
    if (base::EqualFold(key, "code")) field = &err->Code;
    if (base::EqualFold(key, "message")) field = &err->Message;
    if (base::EqualFold(key, "requestId")) field = &err->RequestId;
    if (field) {
      if (value.is_null()) continue;
      if (!value.is_string()) return false;
      *field = value.get<std::string>();
    } else if (base::EqualFold(key, "statusCode")) {
      if (value.is_null()) continue;
      if (!value.is_number_integer()) return false;
      int64_t v = value.get<int64_t>();
      // Checked at 64 bits before narrowing, so 4294967297 is rejected instead of turning into 1.
      if (v < INT32_MIN || v > INT32_MAX) return false;
      err->StatusCode = int(v);
    }
  }
  return true;
}

}  // namespace

void NimbraRequest::SetBody(std::shared_ptr<nimbra::Body> body) {
  if (!body) {
    http::Request::SetBody(nullptr);
    SetLength(0);
    return;
  }
  if (auto tee = std::dynamic_pointer_cast<TeeReadNopCloser>(body->Stream())) {
    http::Request::SetBody(tee);
  } else {
    http::Request::SetBody(body);
  }
  // The length is passed on whatever its value, while the Content-Length header is left out for an
  // empty body.
  SetLength(body->Size());
  if (!body->ContentMD5().empty()) SetHeader("Content-Md5", body->ContentMD5());
  if (body->Size() > 0)
    SetHeader("Content-Length", std::to_string(body->Size()));
}

void NimbraRequest::BuildHttpRequest() {
  // An id that is already set is kept, so building the same request again sends the same id.
  if (requestId_.empty()) requestId_ = util::NewRequestId();
  SetHeader("x-nimbra-request-id", requestId_);
}

std::string NimbraRequest::String() const {
  std::string out = "requestId=" + requestId_;
  if (clientError_) return out + ", client error: " + clientError_->message();
  return out + "\n" + http::Request::String();
}

void NimbraResponse::ParseResponse() {
  statusCode_ = response_.StatusCode();
  statusText_ = response_.StatusText();
  requestId_ = response_.GetHeader("x-nimbra-request-id");
  debugId_ = response_.GetHeader("x-nimbra-debug-id");
  // Drops the error of an earlier parse, so a successful response does not report a stale one.
  serviceError_.reset();
  if (statusCode_ < 400) return;

  NimbraServiceError err;
  // These are fallbacks that the body may override: {"code":"X"} with status 404 sets the code but
  // keeps this message, id and status.
  err.Message = statusText_;
  err.RequestId = requestId_;
  err.StatusCode = statusCode_;
  std::string body;
  if (auto stream = response_.Body()) {
    body = ReadSome(*stream, kMaxErrorBody);
    (void)util::CloseIfCloser(stream.get());
  }
  if (!body.empty()) {
    if (!DecodeServiceError(body, &err)) {
      // A failed decode may have filled some fields already, so the record starts afresh before
      // the fixed code and message go in.
      err = NimbraServiceError{};
      err.Code = "MalformedJSON";
      err.Message = "Service json error message decode failed";
      err.RequestId = requestId_;
      err.StatusCode = statusCode_;
    }
  } else {
    err.Code = CodeFromStatus(statusCode_, statusText_);
  }
  serviceError_ = std::move(err);
}

base::Status NimbraResponse::ParseJsonBody(nlohmann::json* result) {
  auto stream = response_.Body();
  if (!stream) return base::Fail("response has no body");
  auto text = util::ReadAll(*stream, kMaxJsonBody);
  (void)util::CloseIfCloser(stream.get());
  // Tested only after the close above, so a failed read releases the stream too.
  if (!text) return base::Fail(text.error());
  TRY(*result, base::ParseFirstJson(*text));
  return {};
}

}  // namespace cloudsdk::nimbra
