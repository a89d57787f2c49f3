#include "halvorn/apis/handler/settings.h"

#include "base/json/json.h"
#include "halvorn/mods/openc/openc.h"
#include "halvorn/mods/pref/pref.h"
#include "halvorn/mods/workspace.h"

namespace halvorn::apis::handler {

namespace pref = halvorn::mods::pref;

namespace {

base::OrderedJson providerJson(const pref::CustomLLMProvider& p) {
  return {{"baseURL", p.BaseURL},
          {"apiKey", p.APIKey},
          {"model", p.Model},
          {"contextLimit", p.ContextLimit},
          {"outputLimit", p.OutputLimit}};
}

template <typename T>
base::Status readMember(const base::Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return base::Failf("json: cannot unmarshal {} into field {}",
                       it->type_name(), key);
  }
  return {};
}

base::Result<pref::CustomLLMProvider> bindProvider(
    webservice::RequestContext& c) {
  TRY(auto body, c.ReadBody());
  TRY(auto j, base::ParseJson(body));
  if (!j.is_object()) return base::Fail("json: request body is not an object");
  pref::CustomLLMProvider p;
  TRY_STATUS(readMember(j, "baseURL", p.BaseURL));
  TRY_STATUS(readMember(j, "apiKey", p.APIKey));
  TRY_STATUS(readMember(j, "model", p.Model));
  TRY_STATUS(readMember(j, "contextLimit", p.ContextLimit));
  TRY_STATUS(readMember(j, "outputLimit", p.OutputLimit));
  return p;
}

}  // namespace

webservice::core::APIResult Workspaces(webservice::RequestContext& c) {
  return base::OrderedJson{
      {"items",
       base::OrderedJson::array({base::OrderedJson(mods::ActiveWorkspace())})},
      {"activeId", mods::WorkspaceDefaultID()}};
}

webservice::core::APIResult GetGatewayCustomLLMProvider(
    webservice::RequestContext& c) {
  auto stored = pref::GetCustomLLMProvider();
  if (!stored) return base::OrderedJson{{"success", true}};
  return base::OrderedJson{{"success", true}, {"data", providerJson(*stored)}};
}

webservice::core::APIResult SetGatewayCustomLLMProvider(
    webservice::RequestContext& c) {
  TRY(auto p, bindProvider(c));
  TRY_STATUS(p.Validate());
  TRY_STATUS(mods::openc::UpdateRereroraCfgProvider(c.Ctx(), p.ContextLimit,
                                                    p.OutputLimit));
  TRY_STATUS(pref::SetCustomLLMProvider(p.BaseURL, p.APIKey, p.Model,
                                        p.ContextLimit, p.OutputLimit));
  auto stored = pref::GetCustomLLMProvider();
  return base::OrderedJson{{"success", true},
                           {"data", providerJson(stored ? *stored : p)}};
}

webservice::core::APIResult RemoveGatewayCustomLLMProvider(
    webservice::RequestContext& c) {
  TRY_STATUS(pref::RemoveCustomLLMProvider());
  return base::OrderedJson{{"success", true}};
}

}  // namespace halvorn::apis::handler
