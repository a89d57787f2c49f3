// Steps every object-storage operation shares: starting the request,
// applying options, sending with the status test, closing the answer and
// reading its JSON.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "cloudsdk/nimbra/body.h"
#include "cloudsdk/nimbra/client.h"
#include "cloudsdk/services/stovik/api/options.h"
#include "cloudsdk/services/stovik/api/pipeline.h"

namespace cloudsdk::services::stovik::api {

// Bodies of this many bytes or more ask for "100-continue" first.
inline constexpr int64_t kLargeBody = 1048576;

base::Error ClientError(std::string text);

std::string TrafficLimitText(int64_t v);
bool TrafficLimitInRange(int64_t v);
// A storage class from the table as its header; another non-empty value
// fails as a client error.
base::Status SetStorageClass(StovikRequest& req, const std::string& cls);
// A positive limit inside the range as its header; outside it a client error.
base::Status SetTrafficLimit(StovikRequest& req, int64_t v);
void SetObjectExpires(StovikRequest& req, int days);
bool ValidCannedAcl(std::string_view acl);
// The grantees of an ACL header: id="a",id="b".
std::string GrantIds(const std::vector<std::string>& ids);

// The object operations' start: method, URI, bucket and the context.
StovikContext Prepare(StovikRequest& req, std::string_view method,
                      const std::string& bucket, const std::string& object,
                      const StovikContext* ctx);

void AttachBody(StovikRequest& req, std::shared_ptr<nimbra::Body> body);

// handleOptions; a failure as the client error "<what>: <cause>".
base::Status ApplyOptions(StovikRequest& req, const std::vector<Option>& opts,
                          std::string_view what);
// The `what` of most operations.
inline constexpr char kOptionsFailed[] = "Handle options occur error";

// Sends; a failed status comes back as the service error.
base::Status Exchange(nimbra::Client& cli, StovikRequest& req,
                      StovikResponse& resp, const StovikContext& ctx);

void CloseBody(const StovikResponse& resp);

// Closes the response body on every way out.
struct BodyCloser {
  const StovikResponse& resp;
  ~BodyCloser() { CloseBody(resp); }
};

// Keys matched exactly first, then without regard to letter case.
const base::Json* FindKey(const base::Json& j, std::string_view key);
// A text member; throws on a value of another type.
void ReadText(const base::Json& j, std::string_view key, std::string& out);

template <typename Read>
base::Status DecodeBody(StovikResponse& resp, Read&& read) {
  nlohmann::json j;
  TRY_STATUS(resp.ParseJsonBody(&j));
  try {
    read(j);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  return {};
}

}  // namespace cloudsdk::services::stovik::api
