// Console calls for the desk-gateway token, the CLI credentials that follow
// the user, and free-quota inference.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/clients/proxy/proxy.h"

namespace halvorn::clients::cloudconsole {

struct GatewayTokenResult {
  std::string Token;                                  // a secret: never logged
  std::chrono::system_clock::time_point ExpiredAt{};  // zero: not set

  // Non-empty, with an expiry more than one hour after `now`.
  bool Valid(std::chrono::system_clock::time_point now) const;
};

// The answer's `result`: "expired_at", else "expiredAt", as RFC 3339. A JSON
// null reads as an object without keys (and so fails for lack of expiry).
base::Result<GatewayTokenResult> GatewayTokenResultFromJson(
    const base::OrderedJson& j);

// The cached token while valid, else one fetch shared by every waiting
// caller. A failed fetch leaves the cache as it was.
base::Result<GatewayTokenResult> GetGatewayToken(const base::Context& ctx);
void ResetGatewayTokenCacheForTest();

struct CLIAuthListItem {
  std::string ID;         // "id"
  std::string AppName;    // "appName"
  std::string FileType;   // "fileType"
  std::string StovikURL;  // "stovikURL"
  std::string FileName;   // "fileName"
  std::string Status;     // "status"
};
base::OrderedJson ToJson(const CLIAuthListItem& item);

struct UploadCLIAuthRequest {
  std::string AppName;
  std::string FileName;
  std::string FileContent;  // a credential file: never logged
};

base::Result<std::vector<CLIAuthListItem>> GetCLIAuthList(
    const base::Context& ctx);
base::Result<CLIAuthListItem> UploadCLIAuth(const base::Context& ctx,
                                            const UploadCLIAuthRequest& req);
// A refusal by the console is logged, not returned.
base::Status DeleteCLIAuth(const base::Context& ctx,
                           const std::string& app_name);

// Forwards a chat-completions body to the console's inference endpoint with
// the request source set, and hands back the open answer, whatever its
// status. The caller reads, relays and closes it.
base::Result<std::unique_ptr<proxy::StreamResponse>> FreeLLMInfer(
    const base::Context& ctx, std::string_view body);
// The body FreeLLMInfer sends for a caller's body.
base::Result<std::string> BuildInferenceBody(std::string_view body);

}  // namespace halvorn::clients::cloudconsole
