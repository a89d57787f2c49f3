/*
 * Answers with the current user and device ids, and forwards indicator queries to the cloud
 * console. Query values are gathered in order from the JSON body, the URL query and, for the two
 * ids, the local defaults, with a later source filling only what is still empty.
 */
#include "halvorn/apis/handler/console/console.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/strings.h"
#include "halvorn/clients/cloudconsole/cloudconsole.h"
#include "halvorn/mods/statistics/device.h"
#include "halvorn/mods/user/user.h"

namespace halvorn::apis::handler::console {

namespace cc = clients::cloudconsole;

APIResult GetUserAndDeviceInfo(RequestContext& c) {
  // Unlike in the indicator query, failing to get either id fails the whole request.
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
  // Each entry points into req, so the body and query loops fill the same record.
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
    // The body wins: startTime "a" in the body and "b" in the query sends "a". An empty string in
    // the body counts as not given.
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

}  // namespace halvorn::apis::handler::console
