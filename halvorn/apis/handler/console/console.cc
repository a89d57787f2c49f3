#include "halvorn/apis/handler/console/console.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/strings.h"
#include "halvorn/clients/cloudconsole/cloudconsole.h"
#include "halvorn/clients/cloudconsole/gateway.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/deskhub/deskhub.h"
#include "halvorn/mods/statistics/device.h"
#include "halvorn/mods/user/user.h"

namespace halvorn::apis::handler::console {

namespace cc = clients::cloudconsole;

namespace {

// Error answers of the inference endpoint are read whole to look for the
// quota codes; anything longer is relayed without inspection.
constexpr size_t kMaxInspectedBody = 1 << 20;

bool IsHopByHop(std::string_view name) {
  for (std::string_view h :
       {"Connection", "Keep-Alive", "Transfer-Encoding", "Content-Length",
        "Proxy-Connection", "Trailer", "Upgrade", "TE"}) {
    if (base::EqualFold(name, h)) return true;
  }
  return false;
}

// "quota_limit_exceeded" / "points_exceeded" as {"error": {"code"}} or
// {"code"}.
std::string ErrorCode(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return "";
  auto pick = [](const base::Json& o) -> std::string {
    auto it = o.find("code");
    return it != o.end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (auto e = j->find("error"); e != j->end() && e->is_object()) {
    if (auto code = pick(*e); !code.empty()) return code;
  }
  return pick(*j);
}

}  // namespace

void GatewayToken(RequestContext& c) {
  auto token = cc::GetGatewayToken(c.Ctx());
  if (!token) {
    c.JSON(500,
           nlohmann::ordered_json{{"success", false},
                                  {"message", "failed to get gateway token: " +
                                                  token.error().message()}});
    return;
  }
  c.JSON(200, nlohmann::ordered_json{{"success", true},
                                     {"data", {{"token", token->Token}}}});
}

APIResult GetUserAndDeviceInfo(RequestContext& c) {
  TRY(std::string device_id, mods::statistics::GetOrCreateDeviceID());
  TRY(std::string user_id, cc::GetCurrentUserID(c.Ctx()));
  return base::OrderedJson{{"userId", user_id}, {"deviceId", device_id}};
}

APIResult DataIndicatorQuery(RequestContext& c) {
  mods::user::DataQueryRequest req;
  struct Key {
    const char* name;
    std::string* out;
  };
  const Key keys[] = {{"startTime", &req.StartTime},
                      {"endTime", &req.EndTime},
                      {"userId", &req.UserID},
                      {"deviceId", &req.DeviceID}};
  if (c.HasBody()) {
    TRY(std::string_view body, c.ReadBody());
    if (!base::TrimSpace(body).empty()) {
      auto j = base::ParseJson(body);
      if (!j || !j->is_object()) {
        return base::Fail("invalid request body: a JSON object is required");
      }
      for (const auto& k : keys) {
        auto it = j->find(k.name);
        if (it == j->end() || it->is_null()) continue;
        if (!it->is_string())
          return base::Failf("invalid request body: {} must be a string",
                             k.name);
        *k.out = it->get<std::string>();
      }
    }
  }
  for (const auto& k : keys) {
    if (auto v = c.GetQuery(k.name); v && k.out->empty()) *k.out = *v;
  }
  // Missing ids are this user's and this device's; when those cannot be had
  // the console is still asked, with an empty id, and answers for itself.
  if (req.UserID.empty()) {
    req.UserID = cc::GetCurrentUserID(c.Ctx()).value_or("");
  }
  if (req.DeviceID.empty()) {
    req.DeviceID = mods::statistics::GetOrCreateDeviceID().value_or("");
  }
  TRY(auto result, cc::DataIndicatorQuery(c.Ctx(), req));
  return cc::ToJson(result);
}

void ChatCompletions(RequestContext& c) {
  auto body = c.ReadBody();
  if (!body) {
    c.JSON(400, nlohmann::json{{"error", body.error().message()}});
    return;
  }
  auto resp = cc::FreeLLMInfer(c.Ctx(), *body);
  if (!resp) {
    if (resp.error().message().starts_with("unmarshal request body failed")) {
      c.JSON(400, nlohmann::json{{"error", resp.error().message()}});
    } else {
      c.JSON(502, nlohmann::json{{"error", resp.error().message()}});
    }
    return;
  }
  auto& answer = **resp;
  for (const auto& [k, v] : answer.Header()) {
    if (!IsHopByHop(k)) c.Writer().Header().Add(k, v);
  }
  if (answer.StatusCode() != 200) {
    std::string text;
    bool whole = true;
    for (;;) {
      auto piece = answer.Read();
      if (!piece || piece->empty()) break;
      text += *piece;
      if (text.size() > kMaxInspectedBody) {
        whole = false;
        break;
      }
    }
    if (whole) {
      const std::string code = ErrorCode(text);
      if (code == "quota_limit_exceeded") {
        mods::deskhub::BroadcastGlobalErrorDedup(
            c.Ctx(), base::Error(kErrFreeUsageExhausted));
      } else if (code == "points_exceeded") {
        mods::deskhub::BroadcastUserQuotaExhausted(c.Ctx());
      }
    }
    c.Status(answer.StatusCode());
    if (!c.Write(text)) return;
    if (whole) return;
  } else {
    c.Status(200);
  }
  for (;;) {
    auto piece = answer.Read();
    if (!piece) {
      infra::dlog::APP(c.Ctx()).Warnf("free inference stream ended: {}",
                                      piece.error().message());
      return;
    }
    if (piece->empty()) return;
    if (!c.Write(*piece) || !c.Flush()) return;
  }
}

}  // namespace halvorn::apis::handler::console
