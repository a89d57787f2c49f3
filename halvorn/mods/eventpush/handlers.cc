/*
 * Turns JSON request bodies into pushed events. A handler binds the body into a request, hands it
 * to a Pusher and answers with a success object; an error from either step is returned instead of
 * that answer.
 */
#include "halvorn/mods/eventpush/handlers.h"

#include <string>

#include "base/json/json.h"

namespace halvorn::mods::eventpush {

namespace core = apis::webservice::core;
using apis::webservice::RequestContext;

namespace {

struct EventPushRequest {
  std::string tp;
  std::string sub_type;
  std::string msg;
  base::Json data;
  base::Json extra_data;
};

// Absent and null both give an empty string, and only a wrong type fails: {"tp":7} is refused as a
// number. Whether an empty type is acceptable is left to the pusher.
base::Result<std::string> StringField(const base::Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Fail(
        fmt::format("invalid request body: {} must be a string, not {}", key,
                    it->type_name()));
  }
  return it->get<std::string>();
}

base::Result<EventPushRequest> Bind(RequestContext& c) {
  TRY(std::string_view raw, c.ReadBody());
  if (raw.empty()) return base::Fail("invalid request body: empty");
  auto parsed = base::ParseJson(raw);
  if (!parsed || !parsed->is_object()) {
    return base::Fail("invalid request body: not a JSON object");
  }
  const base::Json& body = *parsed;
  EventPushRequest r;
  TRY(r.tp, StringField(body, "tp"));
  TRY(r.sub_type, StringField(body, "subType"));
  TRY(r.msg, StringField(body, "msg"));
  // Copied whatever its JSON type, and left null when absent.
  if (auto it = body.find("data"); it != body.end()) r.data = *it;
  if (auto it = body.find("extraData"); it != body.end()) r.extra_data = *it;
  return r;
}

core::APIResult Success() { return base::Json{{"success", true}}; }

}  // namespace

// The handler keeps a reference, so the pusher must outlive it.
core::APIHandler MakeErrEventPush(Pusher& pusher) {
  return [&pusher](RequestContext& c) -> core::APIResult {
    TRY(auto r, Bind(c));
    // A repeat that the de-duplication drops still answers success. The bound data member is not
    // passed on here.
    TRY_STATUS(pusher.PushErrEventDedup(c.Ctx(), r.tp, r.sub_type, r.msg,
                                        r.extra_data));
    return Success();
  };
}

core::APIHandler MakeAnaEventPush(Pusher& pusher) {
  return [&pusher](RequestContext& c) -> core::APIResult {
    TRY(auto r, Bind(c));
    TRY_STATUS(pusher.PushAnaEvent(c.Ctx(), r.tp, r.sub_type, r.msg, r.data,
                                   r.extra_data));
    return Success();
  };
}

core::APIResult ErrEventPush(RequestContext& c) {
  // Built on the first call and then reused, so the default pusher is looked up once.
  static const core::APIHandler h = MakeErrEventPush(Default());
  return h(c);
}

core::APIResult AnaEventPush(RequestContext& c) {
  static const core::APIHandler h = MakeAnaEventPush(Default());
  return h(c);
}

}  // namespace halvorn::mods::eventpush
