#include "cloudsdk/services/stovik/api/operation.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "cloudsdk/nimbra/errors.h"
#include "cloudsdk/util/util.h"

namespace cloudsdk::services::stovik::api {

base::Error ClientError(std::string text) {
  return nimbra::NewNimbraClientError(std::move(text));
}

StovikContext Prepare(StovikRequest& req, std::string_view method,
                      const std::string& bucket, const std::string& object,
                      const StovikContext* ctx) {
  req.SetMethod(std::string(method));
  req.SetUri("/" + bucket + "/" + object);
  req.BucketName = bucket;
  return ctx ? *ctx : DefaultStovikContext();
}

void AttachBody(StovikRequest& req, std::shared_ptr<nimbra::Body> body) {
  if (body->Size() >= kLargeBody) req.SetHeader("Expect", "100-continue");
  req.SetBody(std::move(body));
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
  if (resp.StatusCode() > 399 && resp.ServiceError())
    return base::Fail(resp.ServiceError()->AsError());
  return {};
}

void CloseBody(const StovikResponse& resp) {
  if (auto b = resp.Body()) (void)util::CloseIfCloser(b.get());
}

const base::Json* FindKey(const base::Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(key); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (base::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

void ReadText(const base::Json& j, std::string_view key, std::string& out) {
  const base::Json* v = FindKey(j, key);
  if (!v || v->is_null()) return;
  out = v->get<std::string>();
}

}  // namespace cloudsdk::services::stovik::api
