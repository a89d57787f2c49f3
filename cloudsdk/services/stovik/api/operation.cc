/*
 * Holds the checks and small steps from which object operations are put together. An operation
 * calls Prepare first, adds headers through the setters and ApplyOptions, attaches a body if it
 * has one, then calls Exchange and reads the answer with the JSON helpers. Nothing is kept between
 * calls: state lives in the request and response passed in. A setter that returns a status may
 * have left its header out, so the status must be checked before sending.
 */
#include "cloudsdk/services/stovik/api/operation.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/util/util.h"

namespace cloudsdk::services::stovik::api {

std::string TrafficLimitText(int64_t v) {
  return fmt::format("TrafficLimit must between {} ~ {}, current value:{}",
                     kTrafficLimitMin, kTrafficLimitMax, v);
}

bool TrafficLimitInRange(int64_t v) {
  return v >= kTrafficLimitMin && v <= kTrafficLimitMax;
}

// A storage class from the table as its header; another non-empty value
// fails as a client error.
base::Status SetStorageClass(StovikRequest& req, const std::string& cls) {
  if (VALID_STORAGE_CLASS_TYPE().contains(cls)) {
    req.SetHeader("x-nimbra-storage-class", cls);
  } else if (!cls.empty()) {
    return base::Fail(
        nimbra::NewNimbraClientError("invalid storage class value: " + cls));
  }
  return {};
}

// A positive limit inside the range as its header; outside it a client error.
base::Status SetTrafficLimit(StovikRequest& req, int64_t v) {
  // Zero and negative values mean "no limit given" and succeed without a header, so the range test
  // applies to positive values alone.
  if (v <= 0) return {};
  if (!TrafficLimitInRange(v))
    return base::Fail(nimbra::NewNimbraClientError(TrafficLimitText(v)));
  req.SetHeader("x-nimbra-traffic-limit", std::to_string(v));
  return {};
}

void SetObjectExpires(StovikRequest& req, int days) {
  if (days > 0) req.SetHeader("x-nimbra-object-expires", std::to_string(days));
}

bool ValidCannedAcl(std::string_view acl) {
  return acl == "private" || acl == "public-read" || acl == "public-read-write";
}

base::Error ClientError(std::string text) {
  return nimbra::NewNimbraClientError(std::move(text));
}

StovikContext Prepare(StovikRequest& req, std::string_view method,
                      const std::string& bucket, const std::string& object,
                      const StovikContext* ctx) {
  req.SetMethod(std::string(method));
  req.SetUri("/" + bucket + "/" + object);
  req.BucketName = bucket;
  // Returned by value, so later changes to the context do not reach the caller's object.
  return ctx ? *ctx : DefaultStovikContext();
}

void AttachBody(StovikRequest& req, std::shared_ptr<nimbra::Body> body) {
  // The size has to be read before the body is moved away in the next step.
  if (body->Size() >= kLargeBody) req.SetHeader("Expect", "100-continue");
  req.SetBody(std::move(body));
}

std::string GrantIds(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ",";
    out += "id=\"" + ids[i] + "\"";
  }
  return out;
}

base::Status ApplyOptions(StovikRequest& req, const std::vector<Option>& opts,
                          std::string_view what) {
  if (auto st = handleOptions(req, opts); !st) {
    return base::Fail(
        ClientError(fmt::format("{}: {}", what, st.error().message())));
  }
  return {};
}

base::Status Exchange(nimbra::Client& cli, StovikRequest& req,
                      StovikResponse& resp, const StovikContext& ctx) {
  TRY_STATUS(SendRequest(cli, req, resp, ctx));
  // A status of 400 or more fails here only if a service error came with it; otherwise the caller
  // gets success and must look at the status code itself.
  if (resp.StatusCode() > 399 && resp.ServiceError())
    return base::Fail(resp.ServiceError()->AsError());
  return {};
}

void CloseBody(const StovikResponse& resp) {
  // The close error is dropped because BodyCloser calls this from its destructor, where it could
  // not be returned.
  if (auto b = resp.Body()) (void)util::CloseIfCloser(b.get());
}

const base::Json* FindKey(const base::Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(key); it != j.end()) return &*it;
  // With several keys that differ only in case, the first in iteration order wins. The returned
  // pointer refers into j and must not outlive it.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (base::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

void ReadText(const base::Json& j, std::string_view key, std::string& out) {
  const base::Json* v = FindKey(j, key);
  // A missing or null member leaves out unchanged, so a default set by the caller survives.
  if (!v || v->is_null()) return;
  out = v->get<std::string>();
}

}  // namespace cloudsdk::services::stovik::api
