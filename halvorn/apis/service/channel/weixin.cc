// WeChat identities and the QR-code login. The bot token that a confirmed
// login yields goes from the platform to the router only: it is never
// returned to the caller and never logged.
#include <algorithm>

#include "base/encoding.h"
#include "base/endpoint.h"
#include "base/host.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"
#include "halvorn/apis/service/channel/channel.h"

#ifndef HALVORN_DEFAULT_WEIXIN_ORIGIN
// The guard lets a build set another origin on the command line. It serves as the fallback when
// the environment names no endpoint.
#define HALVORN_DEFAULT_WEIXIN_ORIGIN "https://ilinkai.weixin.qq.com"
#endif

namespace halvorn::apis::service::channel {

namespace rc = clients::rererora::client;

namespace {

// The request paths are appended directly to the result, so the base must end in a slash; one that
// is already there is not doubled.
std::string ensureWeixinTrailingSlash(std::string base) {
  if (base.empty() || base.back() != '/') base.push_back('/');
  return base;
}

// The 16 random bytes become 32 hex digits. A login started without an id is found again only
// through this key.
base::Result<std::string> generateWeixinSessionKey() {
  unsigned char bytes[16];
  base::RandomBytes(bytes, sizeof bytes);
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Blank values are skipped and the chosen one is trimmed. The result is a copy, so it does not
// depend on the strings behind the views.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!base::TrimSpace(v).empty()) return base::TrimmedSpace(v);
  }
  return {};
}

// A text member of a platform record, "" when absent or null.
std::string field(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A platform record: an object whose listed members are texts where present
// and not null; a member of another type fails its decoding.
base::Result<base::Json> decodeRecord(
    std::string_view body, std::string_view name,
    std::initializer_list<const char*> text_keys) {
  TRY(base::Json record, base::ParseJson(body));
  if (!record.is_object()) return base::Failf("{} is not an object", name);
  // Members outside the list are not checked. A listed member of the wrong type must fail here,
  // since field() would read it as "" and hide the problem.
  for (const char* key : text_keys) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null() || it->is_string()) continue;
    // The message gives the key and the type but not the value, because bot_token is among the
    // members checked this way.
    return base::Failf("decode {}: \"{}\" must be a string, got {}", name, key,
                       it->type_name());
  }
  return record;
}

// A timeout is recognised by its error kind or, for a transport that reports it only in words, by
// its message. "Timeout was reached" is libcurl's text for it.
bool isWeixinLongPollTimeout(const base::Error& err,
                             const base::Context& poll_ctx,
                             const base::Context& caller) {
  if (err.Is(base::kDeadlineExceeded)) return true;
  if (poll_ctx.Done() && !caller.Done()) return true;
  const std::string& m = err.message();
  return m.find("timed out") != std::string::npos ||
         m.find("Timeout was reached") != std::string::npos;
}

// Troubles of the login itself travel as a status inside a successful result, so the client can
// show them. Error results are kept for requests that are wrong in themselves.
WeixinLoginPollResult pollReply(std::string status, std::string message) {
  WeixinLoginPollResult out;
  out.Login.Status = std::move(status);
  out.Login.Message = std::move(message);
  return out;
}

constexpr char kPending[] = "等待扫码...";

}  // namespace

// ---- results as JSON

void to_json(base::OrderedJson& j, const WeixinLoginStartResult& v) {
  // OrderedJson keeps the order of insertion, so the order of these assignments is the order in
  // the output. An empty QR code URL is left out, while message is written even when empty.
  base::OrderedJson login = base::OrderedJson::object();
  login["sessionKey"] = v.Login.SessionKey;
  if (!v.Login.QRCodeURL.empty()) login["qrcodeUrl"] = v.Login.QRCodeURL;
  login["message"] = v.Login.Message;
  j = base::OrderedJson::object();
  j["ok"] = v.OK;
  j["login"] = std::move(login);
}

void to_json(base::OrderedJson& j, const WeixinLoginPollResult& v) {
  base::OrderedJson login = base::OrderedJson::object();
  login["status"] = v.Login.Status;
  if (!v.Login.Message.empty()) login["message"] = v.Login.Message;
  // Set only by a confirmed login, so the other states produce no "identity" member.
  if (v.Login.Identity) {
    base::OrderedJson id = base::OrderedJson::object();
    id["id"] = v.Login.Identity->ID;
    id["enabled"] = v.Login.Identity->Enabled;
    id["running"] = v.Login.Identity->Running;
    if (!v.Login.Identity->BotID.empty()) id["botId"] = v.Login.Identity->BotID;
    login["identity"] = std::move(id);
  }
  j = base::OrderedJson::object();
  j["ok"] = v.OK;
  j["login"] = std::move(login);
}

// ---- the login store

void weixinLoginStore::purgeExpiredLocked() {
  // The caller must hold mu_. The clock is read once, so the whole sweep uses one moment, and a
  // login whose age equals weixinLoginTTL is already dropped.
  const auto now = now_();
  std::erase_if(logins_, [&](const auto& kv) {
    return now - kv.second.StartedAt >= weixinLoginTTL;
  });
}

// Replaces a login stored under the same key. The purge in Save and Load is what keeps abandoned
// logins from piling up, as the store has no timer of its own.
void weixinLoginStore::Save(const weixinActiveLogin& login) {
  std::lock_guard l(mu_);
  purgeExpiredLocked();
  logins_[login.SessionKey] = login;
}

// Returns a copy made under the lock. Changes to it reach the store only through Save.
std::optional<weixinActiveLogin> weixinLoginStore::Load(
    const std::string& key) {
  std::lock_guard l(mu_);
  purgeExpiredLocked();
  auto it = logins_.find(key);
  if (it == logins_.end()) return std::nullopt;
  return it->second;
}

void weixinLoginStore::Delete(const std::string& key) {
  std::lock_guard l(mu_);
  // Erasing a key that is not there does nothing, so callers need not check first.
  logins_.erase(key);
}

// ---- platform requests

base::Result<std::string> DefaultWeixinBaseURL() {
  // The override comes from KESTOV_ENDPOINT_WEIXIN. A failure is passed on to the caller, which
  // turns it into invalid_base_url.
  TRY(base::Origin o,
      base::OutsideEndpoint("WEIXIN", HALVORN_DEFAULT_WEIXIN_ORIGIN));
  return o.origin;
}

base::Result<std::string> Service::normalizeWeixinBaseURL(
    std::string_view base) const {
  // A blank argument falls back to weixin_base_ and, if that is empty too, to the default origin.
  // All three sources pass the same scheme check below, and the result carries no trailing slash.
  std::string out = base::TrimmedSpace(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out.empty()) {
    if (weixin_base_.empty()) {
      auto def = DefaultWeixinBaseURL();
      if (!def) {
        return base::Fail(
            badRequest("invalid_base_url", def.error().message()));
      }
      out = std::move(*def);
    } else {
      out = weixin_base_;
    }
    while (!out.empty() && out.back() == '/') out.pop_back();
  }
  const size_t sep = out.find("://");
  const std::string scheme =
      base::ToLower(sep == std::string::npos ? "" : out.substr(0, sep));
  bool allowed = scheme == "https";
  if (scheme == "http") {
    const std::string rest = out.substr(sep + 3);
    allowed = base::IsLoopbackHost(
        base::HostName(rest.substr(0, rest.find_first_of("/?#"))));
  }
  if (!allowed) {
    return base::Fail(badRequest(
        "invalid_base_url",
        "baseUrl must use https (plain http only for a loopback address)"));
  }
  return out;
}

base::Result<base::Json> Service::fetchWeixinQRCode(
    const base::Context& ctx, const std::string& base) const {
  rc::Request req;
  req.ctx = ctx;
  req.method = "GET";
  req.url =
      ensureWeixinTrailingSlash(base) + "ilink/bot/get_bot_qrcode?bot_type=3";
  // A client set on the service takes precedence over the shared default one.
  auto http = http_ ? http_ : rc::DefaultHttpClient();
  TRY(rc::Response resp, http->Do(req));
  if (resp.status_code < 200 || resp.status_code > 299) {
    // The status as the platform sent it, reason phrase included.
    return base::Failf("failed to fetch QR code: {} {} body={}",
                       resp.status_code, resp.status,
                       base::TrimmedSpace(resp.body));
  }
  return decodeRecord(resp.body, "QR code reply",
                      {"qrcode", "qrcode_img_content"});
}

base::Result<base::Json> Service::pollWeixinQRCodeStatus(
    const base::Context& ctx, const std::string& base,
    const std::string& qrcode) const {
  rc::Request req;
  // The limit is laid over the caller's context, so the request ends at whichever comes first, the
  // caller's own end or long_poll_.
  auto [poll_ctx, cancel] = base::Context::WithTimeout(ctx, long_poll_);
  req.ctx = poll_ctx;
  req.method = "GET";
  // The code goes into a query string, so it must be escaped; a "&" or "+" in it would otherwise
  // change the meaning of the query.
  req.url = ensureWeixinTrailingSlash(base) +
            "ilink/bot/get_qrcode_status?qrcode=" +
            base::QueryEscape(base::TrimSpace(qrcode));
  req.header.Set("iLink-App-ClientVersion", "1");
  auto http = http_ ? http_ : rc::DefaultHttpClient();
  auto resp = http->Do(req);
  cancel();
  if (!resp) {
    // Running out of time is an ordinary outcome of a long poll. It is answered with the record
    // the platform would send for "wait", so PollWeixinLogin needs no separate case for it.
    if (isWeixinLongPollTimeout(resp.error(), poll_ctx, ctx)) {
      return base::Json{{"status", "wait"}};
    }
    return base::Fail(std::move(resp).error());
  }
  if (resp->status_code < 200 || resp->status_code > 299) {
    return base::Failf("failed to poll QR status: {} body={}",
                       resp->status_code, base::TrimmedSpace(resp->body));
  }
  return decodeRecord(
      resp->body, "QR status reply",
      {"status", "bot_token", "ilink_bot_id", "baseurl", "ilink_user_id"});
}

// ---- identities

base::Result<router::WeixinIdentitiesResponse> Service::ListWeixinIdentities(
    const base::Context& ctx, const std::string& workspace_id,
    const std::string& requested_id) const {
  TRY(WorkspaceScope scope, resolveWorkspaceScope(workspace_id));
  TRY_STATUS(validateIdentityMatch(scope.IdentityID, requested_id));
  auto listed = router_.ListWeixinIdentities(ctx);
  if (!listed) {
    return base::Fail(wrapRouterError("list_weixin_identities_failed",
                                      std::move(listed).error()));
  }
  router::WeixinIdentitiesResponse out;
  out.OK = listed->OK;
  out.Items = router::List<router::WeixinIdentityItem>::Empty();
  // The router lists identities of all workspaces it serves, and only this workspace's may be
  // returned. Its ids are normalised before the comparison, so one stored as "Team Bot" still
  // matches "Team-Bot".
  for (const auto& item : listed->Items) {
    if (normalizeIdentityID(item.ID) == scope.IdentityID) {
      out.Items.push_back(item);
    }
  }
  return out;
}

base::Result<router::WeixinIdentityUpsertResponse>
Service::UpsertWeixinIdentity(const base::Context& ctx,
                              const std::string& workspace_id,
                              const UpsertWeixinIdentityInput* input) const {
  if (input == nullptr) {
    return base::Fail(
        badRequest("invalid_request", "request body is required"));
  }
  TRY(WorkspaceScope scope, resolveWorkspaceScope(workspace_id));
  TRY_STATUS(validateIdentityMatch(scope.IdentityID, input->ID));
  const std::string token = base::TrimmedSpace(input->Token);
  if (token.empty()) {
    return base::Fail(badRequest("token_required", "weixin token is required"));
  }
  // Without a directory the identity works in the workspace root. One that is given is resolved
  // against that root and must stay inside it: "sub/new" becomes <root>/sub/new, and
  // "../elsewhere" is an error.
  std::string directory = scope.Path;
  if (!base::TrimSpace(input->Directory).empty()) {
    TRY(directory, normalizeScopedDirectory(scope.Path, input->Directory));
  }
  router::WeixinIdentityUpsertInput req;
  // The scope's id is sent, not input->ID, which may be blank or written differently.
  req.ID = scope.IdentityID;
  req.Token = token;
  req.BotID = base::TrimmedSpace(input->BotID);
  req.BaseURL = base::TrimmedSpace(input->BaseURL);
  req.CDNBaseURL = base::TrimmedSpace(input->CDNBaseURL);
  req.RouteTag = input->RouteTag;
  req.Enabled = input->Enabled;
  req.Directory = std::move(directory);
  auto r = router_.UpsertWeixinIdentity(ctx, &req);
  if (!r) {
    return base::Fail(
        wrapRouterError("upsert_weixin_identity_failed", std::move(r).error()));
  }
  return std::move(*r);
}

base::Result<router::WeixinIdentityDeleteResponse>
Service::DeleteWeixinIdentity(const base::Context& ctx,
                              const std::string& workspace_id,
                              const std::string& requested_id) const {
  TRY(WorkspaceScope scope, resolveWorkspaceScope(workspace_id));
  TRY_STATUS(validateIdentityMatch(scope.IdentityID, requested_id));
  // requested_id serves only for the check above; what gets deleted is the workspace's own
  // identity.
  auto r = router_.DeleteWeixinIdentity(ctx, scope.IdentityID);
  if (!r) {
    return base::Fail(
        wrapRouterError("delete_weixin_identity_failed", std::move(r).error()));
  }
  return std::move(*r);
}

// ---- login

base::Result<WeixinLoginStartResult> Service::StartWeixinLogin(
    const base::Context& ctx, const std::string& workspace_id,
    const StartWeixinLoginInput* input) const {
  TRY(WorkspaceScope scope, resolveWorkspaceScope(workspace_id));
  // The input is optional here: without it the login gets a random key and the default base URL.
  if (input != nullptr) {
    TRY_STATUS(validateIdentityMatch(scope.IdentityID, input->ID));
  }
  std::string key;
  // A request that names its identity uses that id as the session key, so starting again replaces
  // the login in progress. Without an id each start gets its own random key, and several logins
  // can wait side by side.
  if (input != nullptr && !base::TrimSpace(input->ID).empty()) {
    key = scope.IdentityID;
  } else {
    auto generated = generateWeixinSessionKey();
    if (!generated) {
      return base::Fail(badRequest("generate_weixin_session_key_failed",
                                   generated.error().message()));
    }
    key = std::move(*generated);
  }
  TRY(const std::string base,
      normalizeWeixinBaseURL(input != nullptr ? input->BaseURL : ""));
  auto qr = fetchWeixinQRCode(ctx, base);
  if (!qr) {
    return base::Fail(
        wrapRouterError("fetch_weixin_qrcode_failed", std::move(qr).error()));
  }
  weixinActiveLogin login;
  login.SessionKey = key;
  login.IdentityID = scope.IdentityID;
  login.APIBaseURL = base;
  login.QRCode = base::TrimmedSpace(field(*qr, "qrcode"));
  login.QRCodeURL = base::TrimmedSpace(field(*qr, "qrcode_img_content"));
  login.StartedAt = now();
  // Saved only once the platform has supplied a code, so a failed fetch leaves an earlier login
  // under the same key as it was.
  logins_->Save(login);

  WeixinLoginStartResult out;
  out.Login.SessionKey = key;
  out.Login.QRCodeURL = login.QRCodeURL;
  out.Login.Message = "使用微信扫描以下二维码，以完成连接。";
  return out;
}

// Each call advances the login by one step: load it, ask the platform for the state of its code,
// then store or delete it according to the answer. login is a local copy, so a change lasts only
// if it is saved.
base::Result<WeixinLoginPollResult> Service::PollWeixinLogin(
    const base::Context& ctx, const std::string& workspace_id,
    const PollWeixinLoginInput* input) const {
  if (input == nullptr) {
    return base::Fail(
        badRequest("invalid_request", "request body is required"));
  }
  TRY(WorkspaceScope scope, resolveWorkspaceScope(workspace_id));
  const std::string key = base::TrimmedSpace(input->SessionKey);
  if (key.empty()) {
    return base::Fail(
        badRequest("session_key_required", "sessionKey is required"));
  }
  auto loaded = logins_->Load(key);
  if (!loaded) {
    return pollReply("failed", "当前没有进行中的登录，请先发起登录。");
  }
  weixinActiveLogin login = std::move(*loaded);
  // The session key comes from the client and may belong to a login of another workspace. Such a
  // login is refused and left in the store.
  if (login.IdentityID != scope.IdentityID) {
    return base::Fail(badRequest(
        "identity_mismatch",
        "identity id is scoped to this workspace (" + scope.IdentityID + ")"));
  }
  if (now() - login.StartedAt >= weixinLoginTTL) {
    logins_->Delete(key);
    return pollReply("expired", "二维码已过期，请重新生成。");
  }
  std::string base = login.APIBaseURL;
  // A base URL in the request overrides the one from the start, and the save below makes it hold
  // for later polls too.
  if (!base::TrimSpace(input->BaseURL).empty()) {
    TRY(base, normalizeWeixinBaseURL(input->BaseURL));
  }
  auto status = pollWeixinQRCodeStatus(ctx, base, login.QRCode);
  // The login stays in the store after a failed request, so the client can simply poll again.
  if (!status) {
    return pollReply("failed", "登录失败: " + status.error().message());
  }
  const std::string state = field(*status, "status");
  login.APIBaseURL = base;
  login.LastStatus = state;
  // Saved before the state is examined. The branches that end the login delete it afterwards, so
  // this must not move below them.
  logins_->Save(login);

  // The spelling "scaned" is matched against the platform's reply as it stands; correcting it
  // would send that state to the unknown case at the end.
  if (state == "wait" || state == "scaned")
    return pollReply("pending", kPending);

  if (state == "expired") {
    login.RefreshCount++;
    // The count is raised before the test, so as many refreshes as the limit are allowed: with a
    // limit of 3, the fourth expiry would end the login.
    if (login.RefreshCount > maxWeixinQRRefreshCount) {
      logins_->Delete(key);
      return pollReply("expired", "登录超时：二维码多次过期，请重新开始。");
    }
    auto qr = fetchWeixinQRCode(ctx, base);
    if (!qr) {
      logins_->Delete(key);
      return pollReply("failed", "刷新二维码失败: " + qr.error().message());
    }
    login.QRCode = base::TrimmedSpace(field(*qr, "qrcode"));
    login.QRCodeURL = base::TrimmedSpace(field(*qr, "qrcode_img_content"));
    // A new code gets a full lifetime of its own. RefreshCount is kept, otherwise a login nobody
    // scans could be renewed without end.
    login.StartedAt = now();
    login.LastStatus.clear();
    logins_->Save(login);
    return pollReply("pending", kPending);
  }

  if (state == "confirmed") {
    const std::string token = base::TrimmedSpace(field(*status, "bot_token"));
    // A confirmation without a token or bot id cannot be completed, so the login is removed and
    // the user has to start over.
    if (token.empty()) {
      logins_->Delete(key);
      return pollReply("failed", "服务器未返回 token");
    }
    const std::string bot_id =
        base::TrimmedSpace(field(*status, "ilink_bot_id"));
    if (bot_id.empty()) {
      logins_->Delete(key);
      return pollReply("failed", "登录失败：服务器未返回 ilink_bot_id。");
    }
    router::WeixinIdentityUpsertInput req;
    req.ID = scope.IdentityID;
    req.Token = token;
    req.BotID = bot_id;
    // The platform may name another base URL for the bot, which wins over the one polled. The
    // temporary string from field() lives until the end of this statement, long enough for the
    // view passed in.
    req.BaseURL = firstNonEmpty({field(*status, "baseurl"), base});
    req.Enabled = true;
    req.Directory = scope.Path;
    auto r = router_.UpsertWeixinIdentity(ctx, &req);
    // The login is removed whether or not the router accepted the identity, so after a router
    // failure a new login must be started.
    logins_->Delete(key);
    if (!r) return pollReply("failed", r.error().message());
    WeixinLoginPollResult out = pollReply("confirmed", "✅ 与微信连接成功！");
    // Running is true if the router has applied the identity or is still starting it. Both flags
    // are optional and count as false when absent.
    out.Login.Identity = WeixinLoginIdentity{
        scope.IdentityID, r->Weixin.Enabled,
        r->Weixin.Applied.value_or(false) || r->Weixin.Starting.value_or(false),
        bot_id};
    return out;
  }

  // Also reached when the reply has no status, which field() reads as "". The login is kept, so a
  // later poll can still go on.
  return pollReply("failed", "未知扫码状态: " + state);
}

}  // namespace halvorn::apis::service::channel
