// The desk-gateway proxy route (LLM calls and everything else), the gateway
// token route and the free-quota chat completions. Each writes its own
// answer; upstream answers are relayed as they arrive, and an upstream call
// ends when its caller goes away.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/apis/webservice/request_context.h"
#include "halvorn/clients/helpers/gateway_headers.h"
#include "halvorn/clients/proxy/proxy.h"
#include "halvorn/mods/pref/pref.h"

namespace halvorn::clients::rererora::client {
class HttpClient;
}

namespace halvorn::apis::handler::gateway {

using webservice::RequestContext;

// Where the gateway handlers get what lies outside them. Every member has a
// process-wide default (DefaultOptions); tests replace some.
struct Options {
  // Read on every call.
  std::function<std::string()> desk_gateway_domain;
  std::function<std::string()> user_domain_id;
  std::function<std::optional<mods::pref::CustomLLMProvider>()> provider;
  // The desk-gateway token; a secret, never logged.
  std::function<base::Result<std::string>(const base::Context&)> token;
  // Error events (type, subtype, message, data).
  std::function<void(const base::Context&, std::string_view, std::string_view,
                     std::string_view, const base::Json&)>
      push_err;
  std::function<void(const base::Context&)> quota_exhausted;
  std::function<void(const base::Context&, const base::Error&)>
      free_quota_exhausted;
  std::function<base::Result<std::unique_ptr<clients::proxy::StreamResponse>>(
      const base::Context&, std::string_view)>
      free_infer;
  clients::helpers::KestovHeaderSources header_sources;
  std::shared_ptr<clients::rererora::client::HttpClient> http;
};
Options DefaultOptions();

class Gateway {
 public:
  explicit Gateway(Options options);

  // Chat completions: to the user's own provider when one is stored, else
  // to the desk gateway, with the body tagged and streamed text logged.
  void LLM(RequestContext& c);
  // Every other call on the proxy route, to the desk gateway as it came.
  void Skill(RequestContext& c);
  // 200 {"success": true, "data": {"token"}}, or 500 with the reason.
  void Token(RequestContext& c);
  // Free-quota chat completions through the console: an unreadable body is
  // 400 {"error"}, a refused body or failed console call 502 {"error"};
  // otherwise the console's status, headers and body are relayed.
  void ChatCompletions(RequestContext& c);

 private:
  struct Call;
  void relay(RequestContext& c, Call& call);

  Options o_;
};

// The process-wide gateway (DefaultOptions).
Gateway& Default();
void GatewayLLM(RequestContext& c);
void GatewaySkill(RequestContext& c);
void GatewayToken(RequestContext& c);
void ChatCompletions(RequestContext& c);

// "/api/orvaneproxy" cut from the front of the raw path ("/" when nothing is
// left), then "?" and the raw query when there is one.
std::string OriginalURLWithQuery(const RequestContext& c);

// Text of the hub's free-quota error.
inline constexpr char kErrFreeUsageExhausted[] =
    "您的免费额度已耗尽，请稍后再试";

}  // namespace halvorn::apis::handler::gateway
