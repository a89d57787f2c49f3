/*
 * Translates HTTP requests into calls on the channel service and turns the outcome into a reply,
 * keeping no state of its own. A handler that takes a body first binds it into an input record on
 * its own stack, then passes a pointer to that record to the service. Three reply paths follow:
 * plain() hands the value or error back to the caller, weixinReply() writes both success and
 * failure itself, and writePassthroughResponse() writes a success but returns an error. A handler
 * that has written its own reply returns an APIResult holding nullopt. Binding stops at the first
 * bad member, before the service is reached.
 */
#include "halvorn/apis/handler/channel/channel.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "halvorn/apis/service/channel/channel.h"
#include "halvorn/apis/webservice/error/api_error.h"
#include "halvorn/apis/webservice/webservice.h"
#include "halvorn/clients/rererora/model/wire.h"

namespace halvorn::apis::handler::channel {

namespace {

namespace svc = service::channel;
using webservice::error::APIError;

std::string workspaceID(const RequestContext& c) {
  return c.Param("workspaceId");
}

// ---- binding JSON bodies into request records

// The body as one JSON object. An empty body fails with "EOF" and a value
// that is not an object with the decoder's type message.
base::Result<base::Json> bindBody(RequestContext& c, std::string_view record) {
  // A body of just null is accepted as an empty object, so its members all count as absent, while
  // [] or "x" is refused by type. The record name serves the error text alone and does not select
  // what gets bound.
  TRY(std::string_view body, c.ReadBody());
  if (base::TrimSpace(body).empty()) return base::Fail("EOF");
  TRY(base::Json j, base::ParseFirstJson(body));
  if (j.is_null()) return base::Json::object();
  if (!j.is_object()) {
    return base::Failf("json: cannot unmarshal {} into Go value of type {}",
                       j.type_name(), record);
  }
  return j;
}

// Words the error for a member of the wrong type. Sending {"enabled": "yes"} to the Telegram
// upsert gives "json: cannot unmarshal string into Go struct field
// handler.TelegramIdentityUpsertRequest.enabled of type bool".
base::Status typeError(const base::Json& v, std::string_view record,
                       std::string_view key, std::string_view want) {
  return base::Failf(
      "json: cannot unmarshal {} into Go struct field {}.{} of type {}",
      v.type_name(), record, key, want);
}

// A text member, trimmed; absent or null is "".
base::Status text(const base::Json& obj, std::string_view record,
                  const char* key, std::string& out) {
  // An absent or null member leaves out untouched, so the result is "" only because callers pass a
  // freshly made, empty field.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(*it, record, key, "string");
  out = base::TrimmedSpace(it->get_ref<const std::string&>());
  return {};
}

// A boolean member that keeps "absent" apart from false.
base::Status flag(const base::Json& obj, std::string_view record,
                  const char* key, std::optional<bool>& out) {
  auto it = obj.find(key);
  // Returning early leaves the optional without a value, which lets the service tell "not sent"
  // from an explicit false. An explicit null counts as not sent.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return typeError(*it, record, key, "bool");
  out = it->get<bool>();
  return {};
}

base::Status integer(const base::Json& obj, std::string_view record,
                     const char* key, std::optional<int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The check is on how the number was written: 7 passes, while 7.0 is parsed as a floating-point
  // value and is refused.
  if (!it->is_number_integer()) return typeError(*it, record, key, "int");
  out = it->get<int64_t>();
  return {};
}

// Binds text members (key, field) in one go.
base::Status texts(
    const base::Json& obj, std::string_view record,
    std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // Members are bound in list order and the first wrong type ends the loop. Fields before it are
  // already filled by then, so a caller must not use the record after a failure. The pointers need
  // to stay valid only for this call.
  for (const auto& [key, out] : fields) {
    TRY_STATUS(text(obj, record, key, *out));
  }
  return {};
}

// ---- replies

// A WeChat failure: 502 for a failed outside call, else 400.
void writeWeixinError(RequestContext& c, int status, const std::string& msg) {
  c.AbortWithStatusJSON(status, {{"ok", false}, {"error", msg}});
}

void writeWeixinServiceError(RequestContext& c, const base::Error& err) {
  // Starts from 400 and raises it to 502 when the error is an APIError carrying one of the listed
  // codes. The choice is handed to ErrorStatus together with the error, and what that returns is
  // the status sent. A new service code for a failed outside call has to be added to this list to
  // be reported as 502.
  int status = 400;
  if (const auto* api = err.As<APIError>()) {
    for (std::string_view code :
         {"fetch_weixin_qrcode_failed", "list_weixin_identities_failed",
          "upsert_weixin_identity_failed", "delete_weixin_identity_failed"}) {
      if (api->Code == code) status = 502;
    }
  }
  writeWeixinError(c, webservice::ErrorStatus(c, err, status), err.message());
}

// Sends a success value with status 200. A type that converts to ordered JSON is used directly;
// another type is encoded to text by the model encoder and parsed again, which keeps the encoder's
// member order. The branch is chosen at compile time, so a type needs to support only the one it
// takes.
template <typename T>
void writeWeixinJSON(RequestContext& c, const T& value) {
  base::OrderedJson body;
  if constexpr (std::is_convertible_v<const T&, base::OrderedJson>) {
    body = value;
  } else {
    auto text = clients::rererora::model::Encode(value);
    // An encoding failure is folded into the parse result, so the single check below covers both
    // steps.
    auto parsed = text ? base::ParseOrderedJson(*text)
                       : base::Result<base::OrderedJson>(
                             base::Fail(std::move(text).error()));
    if (!parsed) {
      writeWeixinError(c, 400, parsed.error().message());
      return;
    }
    body = std::move(*parsed);
  }
  c.JSON(200, body);
  c.Abort();
}

// Writes a WeChat outcome itself; the processor then adds nothing.
template <typename T>
APIResult weixinReply(RequestContext& c, base::Result<T> r) {
  // Errors are answered here and not returned, since a returned error would be left to the
  // processor and lose the {"ok": false, "error"} shape.
  if (!r) {
    writeWeixinServiceError(c, r.error());
  } else {
    writeWeixinJSON(c, *r);
  }
  return APIResult(std::nullopt);
}

APIResult writePassthroughResponse(
    RequestContext& c, base::Result<svc::RouterPassthroughResponse> r) {
  // Only a failed call goes back as an error. A router reply of any status, for example a 404, is
  // a success here, and its status and body are copied as they are. A blank content type is sent
  // as application/json.
  if (!r) return base::Fail(std::move(r).error());
  std::string type = base::TrimmedSpace(r->ContentType);
  if (type.empty()) type = "application/json";
  c.Data(r->StatusCode, type, r->Body);
  c.Abort();
  return APIResult(std::nullopt);
}

// The Feishu registration body: empty is {}, else one JSON object.
base::Result<base::Json> readJSONBodyMap(RequestContext& c) {
  // Differs from bindBody on two inputs: an empty body is accepted as {}, and a body of just null
  // is refused because it is not an object.
  TRY(std::string_view body, c.ReadBody());
  if (base::TrimSpace(body).empty()) return base::Json::object();
  TRY(base::Json j, base::ParseJson(body));
  if (!j.is_object()) {
    return base::Failf(
        "json: cannot unmarshal {} into Go value of type "
        "map[string]interface {{}}",
        j.type_name());
  }
  return j;
}

template <typename T>
APIResult plain(base::Result<T> r) {
  // The error is moved out untouched, so its kind and code are still there for whoever turns it
  // into a reply.
  if (!r) return base::Fail(std::move(r).error());
  return APIResult(std::move(*r));
}

}  // namespace

// ---- telegram

APIResult ListTelegramIdentities(RequestContext& c) {
  // The identityId filter is trimmed, so a value of blanks reaches the service as "".
  return plain(svc::Default()->ListTelegramIdentities(
      c.Ctx(), workspaceID(c), base::TrimmedSpace(c.Query("identityId"))));
}

APIResult UpsertTelegramIdentity(RequestContext& c) {
  constexpr char kRecord[] = "handler.TelegramIdentityUpsertRequest";
  // TRY returns the error from the handler itself, so a bad body ends the request with the service
  // never called.
  TRY(base::Json body, bindBody(c, kRecord));
  svc::UpsertTelegramIdentityInput in;
  TRY_STATUS(texts(body, kRecord,
                   {{"id", &in.ID},
                    {"token", &in.Token},
                    {"access", &in.Access},
                    {"pairingCode", &in.PairingCode}}));
  // in.Enabled stays without a value when the member is missing, so an update that does not
  // mention it is distinguishable from one that turns the identity off.
  TRY_STATUS(flag(body, kRecord, "enabled", in.Enabled));
  return plain(
      svc::Default()->UpsertTelegramIdentity(c.Ctx(), workspaceID(c), &in));
}

APIResult DeleteTelegramIdentity(RequestContext& c) {
  // The id comes from the route path and is passed on exactly as received, unlike the trimmed
  // query value in the list route.
  return plain(svc::Default()->DeleteTelegramIdentity(c.Ctx(), workspaceID(c),
                                                      c.Param("identityId")));
}

// ---- feishu

APIResult ListFeishuIdentities(RequestContext& c) {
  return plain(svc::Default()->ListFeishuIdentities(
      c.Ctx(), workspaceID(c), base::TrimmedSpace(c.Query("identityId"))));
}

APIResult UpsertFeishuIdentity(RequestContext& c) {
  constexpr char kRecord[] = "handler.FeishuIdentityUpsertRequest";
  TRY(base::Json body, bindBody(c, kRecord));
  svc::UpsertFeishuIdentityInput in;
  // The keys are the JSON names clients send, and each is also quoted in type errors. A misspelt
  // key is not reported: its field just stays empty.
  TRY_STATUS(texts(body, kRecord,
                   {{"id", &in.ID},
                    {"appId", &in.AppID},
                    {"appSecret", &in.AppSecret},
                    {"verificationToken", &in.VerificationToken},
                    {"encryptKey", &in.EncryptKey},
                    {"access", &in.Access},
                    {"pairingCode", &in.PairingCode}}));
  TRY_STATUS(flag(body, kRecord, "enabled", in.Enabled));
  return plain(
      svc::Default()->UpsertFeishuIdentity(c.Ctx(), workspaceID(c), &in));
}

APIResult StartFeishuRegistration(RequestContext& c) {
  // The body is passed on as a whole JSON object and not bound to named fields, so members unknown
  // to this code still reach the service.
  TRY(base::Json body, readJSONBodyMap(c));
  return writePassthroughResponse(c, svc::Default()->StartFeishuRegistration(
                                         c.Ctx(), workspaceID(c), &body));
}

APIResult PollFeishuRegistration(RequestContext& c) {
  TRY(base::Json body, readJSONBodyMap(c));
  return writePassthroughResponse(c, svc::Default()->PollFeishuRegistration(
                                         c.Ctx(), workspaceID(c), &body));
}

APIResult DeleteFeishuIdentity(RequestContext& c) {
  return plain(svc::Default()->DeleteFeishuIdentity(c.Ctx(), workspaceID(c),
                                                    c.Param("identityId")));
}

// ---- quillan

APIResult ListQuillanIdentities(RequestContext& c) {
  return plain(svc::Default()->ListQuillanIdentities(
      c.Ctx(), workspaceID(c), base::TrimmedSpace(c.Query("identityId"))));
}

APIResult UpsertQuillanIdentity(RequestContext& c) {
  constexpr char kRecord[] = "handler.QuillanIdentityUpsertRequest";
  TRY(base::Json body, bindBody(c, kRecord));
  svc::UpsertQuillanIdentityInput in;
  // As with the other text members, secrets are trimmed at both ends before the service sees them.
  TRY_STATUS(texts(body, kRecord,
                   {{"id", &in.ID},
                    {"appKey", &in.AppKey},
                    {"appSecret", &in.AppSecret},
                    {"agentId", &in.AgentID},
                    {"access", &in.Access},
                    {"pairingCode", &in.PairingCode}}));
  TRY_STATUS(flag(body, kRecord, "enabled", in.Enabled));
  return plain(
      svc::Default()->UpsertQuillanIdentity(c.Ctx(), workspaceID(c), &in));
}

APIResult DeleteQuillanIdentity(RequestContext& c) {
  return plain(svc::Default()->DeleteQuillanIdentity(c.Ctx(), workspaceID(c),
                                                     c.Param("identityId")));
}

// ---- dingtalk

APIResult ListDingtalkIdentities(RequestContext& c) {
  return plain(svc::Default()->ListDingtalkIdentities(
      c.Ctx(), workspaceID(c), base::TrimmedSpace(c.Query("identityId"))));
}

APIResult UpsertDingtalkIdentity(RequestContext& c) {
  constexpr char kRecord[] = "handler.DingtalkIdentityUpsertRequest";
  TRY(base::Json body, bindBody(c, kRecord));
  svc::UpsertDingtalkIdentityInput in;
  // The record lives on this handler's stack and is filled completely before its address is given
  // to the service.
  TRY_STATUS(texts(body, kRecord,
                   {{"id", &in.ID},
                    {"clientId", &in.ClientID},
                    {"clientSecret", &in.ClientSecret},
                    {"access", &in.Access},
                    {"pairingCode", &in.PairingCode}}));
  TRY_STATUS(flag(body, kRecord, "enabled", in.Enabled));
  return plain(
      svc::Default()->UpsertDingtalkIdentity(c.Ctx(), workspaceID(c), &in));
}

APIResult DeleteDingtalkIdentity(RequestContext& c) {
  return plain(svc::Default()->DeleteDingtalkIdentity(c.Ctx(), workspaceID(c),
                                                      c.Param("identityId")));
}

// ---- weixin

APIResult ListWeixinIdentities(RequestContext& c) {
  return weixinReply(c, svc::Default()->ListWeixinIdentities(
                            c.Ctx(), workspaceID(c),
                            base::TrimmedSpace(c.Query("identityId"))));
}

APIResult UpsertWeixinIdentity(RequestContext& c) {
  constexpr char kRecord[] = "handler.WeixinIdentityUpsertRequest";
  svc::UpsertWeixinIdentityInput in;
  // Binding runs inside a lambda so that TRY and TRY_STATUS return from the lambda and not from
  // the handler. The error then lands in bound and can be written in the WeChat shape; used
  // directly in the handler, the macros would hand it to the processor instead.
  auto bound = [&]() -> base::Status {
    TRY(base::Json body, bindBody(c, kRecord));
    TRY_STATUS(texts(body, kRecord,
                     {{"id", &in.ID},
                      {"token", &in.Token},
                      {"botId", &in.BotID},
                      {"baseUrl", &in.BaseURL},
                      {"cdnBaseUrl", &in.CDNBaseURL},
                      {"directory", &in.Directory}}));
    // routeTag is optional in the same way as enabled: 0 is a value that was sent, while a missing
    // member leaves it unset.
    TRY_STATUS(integer(body, kRecord, "routeTag", in.RouteTag));
    return flag(body, kRecord, "enabled", in.Enabled);
  }();
  // The reply is already written at this point, so nullopt is returned to keep a second one from
  // being added.
  if (!bound) {
    writeWeixinError(c, 400, bound.error().message());
    return APIResult(std::nullopt);
  }
  return weixinReply(
      c, svc::Default()->UpsertWeixinIdentity(c.Ctx(), workspaceID(c), &in));
}

APIResult DeleteWeixinIdentity(RequestContext& c) {
  return weixinReply(c, svc::Default()->DeleteWeixinIdentity(
                            c.Ctx(), workspaceID(c), c.Param("identityId")));
}

APIResult StartWeixinLogin(RequestContext& c) {
  constexpr char kRecord[] = "handler.WeixinLoginStartRequest";
  svc::StartWeixinLoginInput in;
  auto bound = [&]() -> base::Status {
    TRY(base::Json body, bindBody(c, kRecord));
    // Both members may be missing without an error here; they are then passed to the service as
    // "".
    return texts(body, kRecord, {{"id", &in.ID}, {"baseUrl", &in.BaseURL}});
  }();
  if (!bound) {
    writeWeixinError(c, 400, bound.error().message());
    return APIResult(std::nullopt);
  }
  return weixinReply(
      c, svc::Default()->StartWeixinLogin(c.Ctx(), workspaceID(c), &in));
}

APIResult PollWeixinLogin(RequestContext& c) {
  constexpr char kRecord[] = "handler.WeixinLoginPollRequest";
  svc::PollWeixinLoginInput in;
  auto bound = [&]() -> base::Status {
    TRY(base::Json body, bindBody(c, kRecord));
    return texts(body, kRecord,
                 {{"sessionKey", &in.SessionKey}, {"baseUrl", &in.BaseURL}});
  }();
  if (!bound) {
    writeWeixinError(c, 400, bound.error().message());
    return APIResult(std::nullopt);
  }
  // The key was trimmed while binding, so a missing member, null, "" and "  " all end here with
  // 400 before the service is called.
  if (in.SessionKey.empty()) {
    writeWeixinError(c, 400, "sessionKey is required");
    return APIResult(std::nullopt);
  }
  return weixinReply(
      c, svc::Default()->PollWeixinLogin(c.Ctx(), workspaceID(c), &in));
}

// ---- configuration and bindings

APIResult GetRouterIdentityConfig(RequestContext& c) {
  // The fields are filled by position, channel first and identityId second. Both are strings, so
  // swapping them would still compile.
  svc::GetIdentityConfigInput in{base::TrimmedSpace(c.Param("channel")),
                                 base::TrimmedSpace(c.Query("identityId"))};
  return plain(svc::Default()->GetIdentityConfig(c.Ctx(), workspaceID(c), &in));
}

APIResult ListRouterBindings(RequestContext& c) {
  // Here the channel comes from the query, not from the path as in GetRouterIdentityConfig, and a
  // blank one is passed on as "".
  svc::ListBindingsInput in{base::TrimmedSpace(c.Query("channel")),
                            base::TrimmedSpace(c.Query("identityId"))};
  return plain(svc::Default()->ListBindings(c.Ctx(), workspaceID(c), &in));
}

APIResult UpsertRouterBinding(RequestContext& c) {
  constexpr char kRecord[] = "handler.RouterBindingUpsertRequest";
  TRY(base::Json body, bindBody(c, kRecord));
  svc::UpsertBindingInput in;
  // Nothing is required at this level: a missing channel or peerId reaches the service as "", and
  // only wrong types are refused here.
  TRY_STATUS(texts(body, kRecord,
                   {{"channel", &in.Channel},
                    {"identityId", &in.IdentityID},
                    {"peerId", &in.PeerID},
                    {"directory", &in.Directory}}));
  return plain(svc::Default()->UpsertBinding(c.Ctx(), workspaceID(c), &in));
}

}  // namespace halvorn::apis::handler::channel
