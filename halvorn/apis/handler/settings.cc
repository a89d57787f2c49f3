/*
 * Answers the settings page's requests for the active workspace and for the custom LLM provider.
 * Setting and checking a provider share one path: bindProvider reads the body into a provider,
 * Validate judges it, and the handler then either stores it or tries it out. A set touches two
 * places, the agent's configuration first and the preferences second. A check sends one small chat
 * request and collects the answer in a Head, from which the verdict is made.
 */
#include "halvorn/apis/handler/settings.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "halvorn/clients/rererora/client/http_client.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/openc/openc.h"
#include "halvorn/mods/pref/pref.h"
#include "halvorn/mods/workspace.h"

namespace halvorn::apis::handler {

namespace pref = halvorn::mods::pref;
namespace http = halvorn::clients::rererora::client;

namespace {

base::OrderedJson providerJson(const pref::CustomLLMProvider& p) {
  return {{"baseURL", p.BaseURL},
          {"apiKey", p.APIKey},
          {"model", p.Model},
          {"contextLimit", p.ContextLimit},
          {"outputLimit", p.OutputLimit}};
}

// Copies one member into `out` and leaves `out` at its default when the member is missing or null.
// A wrong type makes get() throw, which is turned into an error here: {"model": 5} gives "json:
// cannot unmarshal number into field model".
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

// Checks just the shape of the body, stopping at the first member of the wrong type. The values
// are not judged here, so callers run Validate() before using the result.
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

// Keeps the start of a provider's answer for the error text.
class Head : public http::ResponseHandler {
 public:
  bool OnResponse(int status, const http::Header&) override {
    status_ = status;
    return true;
  }
  bool OnBody(std::string_view chunk) override {
    // The min keeps the unsigned subtraction from wrapping once the body is full. With 65,000
    // bytes held, 536 more are taken from the next chunk; the total is then 65,536 and the return
    // value turns false.
    body_.append(chunk.substr(0, kMax - std::min(kMax, body_.size())));
    return body_.size() < kMax;
  }
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  static constexpr size_t kMax = 64 * 1024;
  // Stays 0 until a response arrives, which the check for 200 treats as a failure.
  int status_ = 0;
  std::string body_;
};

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
  // Without a stored provider the "data" key is left out, not sent as null.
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
  // Read back so that the reply shows the provider in its stored form, as a later get would; `p`
  // is used if nothing comes back.
  auto stored = pref::GetCustomLLMProvider();
  return base::OrderedJson{{"success", true},
                           {"data", providerJson(stored ? *stored : p)}};
}

webservice::core::APIResult RemoveGatewayCustomLLMProvider(
    webservice::RequestContext& c) {
  TRY_STATUS(pref::RemoveCustomLLMProvider());
  return base::OrderedJson{{"success", true}};
}

webservice::core::APIResult CheckLLMProvider(webservice::RequestContext& c) {
  TRY(auto p, bindProvider(c));
  TRY_STATUS(p.Validate());
  // Keys in this order; "1+1=" and a full-width question mark.
  const base::OrderedJson body = {
      {"max_completion_tokens", 5},
      {"messages",
       base::OrderedJson::array(
           {{{"content", "1+1=？  快速、简洁回答结果，不要思考，直接回答"},
             {"role", "user"}}})},
      {"model", p.Model}};
  const std::string url = p.BaseURL + "/chat/completions";
  const std::string text = base::DumpJson(body);
  auto log = infra::dlog::APP(c.Ctx());
  // Logged before the Authorization header is set, and from the URL and body alone, so the key is
  // not an argument of this line.
  log.Infof("checkLLMProvider: sending request to {}, body={}", url, text);
  http::Request req;
  req.ctx = c.Ctx();
  req.method = "POST";
  req.url = url;
  req.body = text;
  req.header.Set("Content-Type", "application/json");
  // Sent also when the key is empty; the key goes only to the URL given
  // with it, and redirects are never followed.
  req.header.Set("Authorization", "Bearer " + p.APIKey);
  Head head;
  if (auto sent = http::DefaultHttpClient()->Stream(req, head); !sent) {
    log.Errorf("failed to reach provider: {}", sent.error().message());
    return base::Fail(
        base::Wrap(std::move(sent).error(), "failed to reach provider"));
  }
  // Just 200 passes; a 201 or 204 is reported as an error too. The message carries the status and
  // at most 64 KiB of the provider's answer, so the user can see the reason.
  if (head.status() != 200) {
    std::string msg = fmt::format("provider returned status {}: {}",
                                  head.status(), head.body());
    log.Error(msg);
    return base::Fail(msg);
  }
  return base::OrderedJson{{"success", true}};
}

}  // namespace halvorn::apis::handler
