// The chat-channel service: the bots ("identities") and peer bindings that
// the channel router keeps, managed per workspace. Every call is scoped to
// the workspace's own identity and directory; pairing codes reach the router
// only as their SHA-256 hash; bot credentials pass through to the router and
// are neither kept nor logged. The router keeps all channel data; the only
// state here is the WeChat logins in progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/clients/rererora_router/client.h"

namespace halvorn::apis::service::channel {

namespace router = clients::rererora_router;

// ---- results (written with their keys in this order; optional keys are
// left out when empty, false or zero)

struct TelegramIdentity {
  std::string ID;
  bool Enabled = false;
  bool Running = false;
  std::string Access;            // optional
  bool PairingRequired = false;  // optional
};

struct TelegramIdentitiesResult {
  std::vector<TelegramIdentity> Items;  // [] when empty
};
using FeishuIdentitiesResult = TelegramIdentitiesResult;
using QuillanIdentitiesResult = TelegramIdentitiesResult;
using DingtalkIdentitiesResult = TelegramIdentitiesResult;

struct TelegramIdentityUpsertResult {
  std::string ID;
  bool Enabled = false;
  std::string Access;            // optional
  bool PairingRequired = false;  // optional
  bool Applied = false;          // optional
  bool Starting = false;         // optional
  std::string Error;             // optional
  std::string PairingCode;       // optional: the plain code, only here
};

struct TelegramIdentityDeleteResult {
  std::string ID;
  bool Deleted = false;
  bool Applied = false;   // optional
  bool Starting = false;  // optional
  std::string Error;      // optional
};

struct Binding {
  std::string Channel;
  std::string IdentityID;
  std::string PeerID;
  std::string Directory;
  int64_t UpdatedAt = 0;  // optional
};

struct BindingsResult {
  std::vector<Binding> Items;
};

struct BindingMutationResult {
  bool OK = true;
  std::string Channel;
  std::string IdentityID;
  std::string PeerID;
  std::string Directory;  // optional
  bool Cleared = false;   // optional
};

// The router's reply to a pass-through call, handed on unread.
struct RouterPassthroughResponse {
  int StatusCode = 0;
  std::string ContentType;
  std::string Body;
};

// Settings of the workspace's identity on one channel, keys sorted.
using IdentityConfigResult = std::map<std::string, std::string>;

struct WeixinLoginStartPayload {
  std::string SessionKey;
  std::string QRCodeURL;  // optional
  std::string Message;
};
struct WeixinLoginStartResult {
  bool OK = true;
  WeixinLoginStartPayload Login;
};

struct WeixinLoginIdentity {
  std::string ID;
  bool Enabled = false;
  bool Running = false;
  std::string BotID;  // optional
};
struct WeixinLoginPollPayload {
  std::string Status;   // "pending", "expired", "failed" or "confirmed"
  std::string Message;  // optional
  std::optional<WeixinLoginIdentity> Identity;  // optional
};
struct WeixinLoginPollResult {
  bool OK = true;
  WeixinLoginPollPayload Login;
};

void to_json(base::OrderedJson& j, const TelegramIdentity& v);
void to_json(base::OrderedJson& j, const TelegramIdentitiesResult& v);
void to_json(base::OrderedJson& j, const TelegramIdentityUpsertResult& v);
void to_json(base::OrderedJson& j, const TelegramIdentityDeleteResult& v);
void to_json(base::OrderedJson& j, const Binding& v);
void to_json(base::OrderedJson& j, const BindingsResult& v);
void to_json(base::OrderedJson& j, const BindingMutationResult& v);
void to_json(base::OrderedJson& j, const WeixinLoginStartResult& v);
void to_json(base::OrderedJson& j, const WeixinLoginPollResult& v);

// ---- inputs (the handlers trim every text before the call)

struct UpsertTelegramIdentityInput {
  std::string ID, Token;
  std::optional<bool> Enabled;
  std::string Access, PairingCode;
};
struct UpsertFeishuIdentityInput {
  std::string ID, AppID, AppSecret, VerificationToken, EncryptKey;
  std::optional<bool> Enabled;
  std::string Access, PairingCode;
};
struct UpsertDingtalkIdentityInput {
  std::string ID, ClientID, ClientSecret;
  std::optional<bool> Enabled;
  std::string Access, PairingCode;
};
struct UpsertQuillanIdentityInput {
  std::string ID, AppKey, AppSecret, AgentID;
  std::optional<bool> Enabled;
  std::string Access, PairingCode;
};
struct UpsertWeixinIdentityInput {
  std::string ID, Token, BotID, BaseURL, CDNBaseURL;
  std::optional<int64_t> RouteTag;
  std::optional<bool> Enabled;
  std::string Directory;
};
struct ListBindingsInput {
  std::string Channel, IdentityID;
};
struct UpsertBindingInput {
  std::string Channel, IdentityID, PeerID, Directory;
};
struct GetIdentityConfigInput {
  std::string Channel, IdentityID;
};
struct StartWeixinLoginInput {
  std::string ID, BaseURL;
};
struct PollWeixinLoginInput {
  std::string SessionKey, BaseURL;
};

// ---- the WeChat logins in progress

inline constexpr std::chrono::seconds weixinLoginTTL{300};
inline constexpr std::chrono::seconds weixinLongPollTimeout{35};
inline constexpr int maxWeixinQRRefreshCount = 3;
// The WeChat bot platform's API origin used when a caller names none: the
// build's default (HALVORN_DEFAULT_WEIXIN_ORIGIN), unless
// KESTOV_ENDPOINT_WEIXIN names another.
base::Result<std::string> DefaultWeixinBaseURL();

struct weixinActiveLogin {
  std::string SessionKey;
  std::string IdentityID;
  std::string APIBaseURL;
  std::string QRCode;  // the platform's code token, never sent to the UI
  std::string QRCodeURL;
  std::chrono::system_clock::time_point StartedAt;
  std::string LastStatus;
  int RefreshCount = 0;
};

// Logins by session key, in memory only. The lock is held for single map
// operations, never across a request.
class weixinLoginStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit weixinLoginStore(Clock now) : now_(std::move(now)) {}

  void Save(const weixinActiveLogin& login);
  std::optional<weixinActiveLogin> Load(const std::string& key);
  void Delete(const std::string& key);

 private:
  void purgeExpiredLocked();

  Clock now_;
  std::mutex mu_;
  std::map<std::string, weixinActiveLogin> logins_;
};

// ---- the service

struct Options {
  std::string RouterURL;  // trimmed; empty leaves the router unconfigured
  std::shared_ptr<router::HttpClient> HTTPClient;  // absent: default client
  // The identity headers of every router request: the device id (absent or
  // failing: no header) and the account id (empty: no header).
  std::function<base::Result<std::string>()> DeviceID;
  std::string AccountID;
  // Empty: DefaultWeixinBaseURL().
  std::string WeixinBaseURL;
  // The limit of one QR-code status request.
  std::chrono::milliseconds WeixinLongPollTimeout{weixinLongPollTimeout};
  // The time source of the WeChat logins; absent: the system clock.
  weixinLoginStore::Clock Now;
};

class Service {
 public:
  explicit Service(Options options);

  const router::Client& Router() const { return router_; }

  base::Result<TelegramIdentitiesResult> ListTelegramIdentities(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& requested_id) const;
  base::Result<TelegramIdentityUpsertResult> UpsertTelegramIdentity(
      const base::Context& ctx, const std::string& workspace_id,
      const UpsertTelegramIdentityInput* input) const;
  base::Result<TelegramIdentityDeleteResult> DeleteTelegramIdentity(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& requested_id) const;

  base::Result<FeishuIdentitiesResult> ListFeishuIdentities(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& requested_id) const;
  base::Result<TelegramIdentityUpsertResult> UpsertFeishuIdentity(
      const base::Context& ctx, const std::string& workspace_id,
      const UpsertFeishuIdentityInput* input) const;
  base::Result<TelegramIdentityDeleteResult> DeleteFeishuIdentity(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& requested_id) const;
  base::Result<RouterPassthroughResponse> StartFeishuRegistration(
      const base::Context& ctx, const std::string& workspace_id,
      const base::Json* payload) const;
  base::Result<RouterPassthroughResponse> PollFeishuRegistration(
      const base::Context& ctx, const std::string& workspace_id,
      const base::Json* payload) const;

  base::Result<DingtalkIdentitiesResult> ListDingtalkIdentities(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& requested_id) const;
  base::Result<TelegramIdentityUpsertResult> UpsertDingtalkIdentity(
      const base::Context& ctx, const std::string& workspace_id,
      const UpsertDingtalkIdentityInput* input) const;
  base::Result<TelegramIdentityDeleteResult> DeleteDingtalkIdentity(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& requested_id) const;

  base::Result<QuillanIdentitiesResult> ListQuillanIdentities(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& requested_id) const;
  base::Result<TelegramIdentityUpsertResult> UpsertQuillanIdentity(
      const base::Context& ctx, const std::string& workspace_id,
      const UpsertQuillanIdentityInput* input) const;
  base::Result<TelegramIdentityDeleteResult> DeleteQuillanIdentity(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& requested_id) const;

  base::Result<router::WeixinIdentitiesResponse> ListWeixinIdentities(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& requested_id) const;
  base::Result<router::WeixinIdentityUpsertResponse> UpsertWeixinIdentity(
      const base::Context& ctx, const std::string& workspace_id,
      const UpsertWeixinIdentityInput* input) const;
  base::Result<router::WeixinIdentityDeleteResponse> DeleteWeixinIdentity(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& requested_id) const;
  base::Result<WeixinLoginStartResult> StartWeixinLogin(
      const base::Context& ctx, const std::string& workspace_id,
      const StartWeixinLoginInput* input) const;
  base::Result<WeixinLoginPollResult> PollWeixinLogin(
      const base::Context& ctx, const std::string& workspace_id,
      const PollWeixinLoginInput* input) const;

  base::Result<BindingsResult> ListBindings(
      const base::Context& ctx, const std::string& workspace_id,
      const ListBindingsInput* input) const;
  base::Result<BindingMutationResult> UpsertBinding(
      const base::Context& ctx, const std::string& workspace_id,
      const UpsertBindingInput* input) const;

  base::Result<IdentityConfigResult> GetIdentityConfig(
      const base::Context& ctx, const std::string& workspace_id,
      const GetIdentityConfigInput* input) const;

 private:
  // The platform base to use: the caller's (trimmed, without trailing "/")
  // or the default; https, or plain http only to a loopback address, since
  // the bot token comes back over it.
  base::Result<std::string> normalizeWeixinBaseURL(std::string_view base) const;
  base::Result<base::Json> fetchWeixinQRCode(const base::Context& ctx,
                                             const std::string& base) const;
  base::Result<base::Json> pollWeixinQRCodeStatus(
      const base::Context& ctx, const std::string& base,
      const std::string& qrcode) const;
  std::chrono::system_clock::time_point now() const { return now_(); }

  router::Client router_;
  std::shared_ptr<router::HttpClient> http_;
  std::string weixin_base_;
  std::chrono::milliseconds long_poll_;
  weixinLoginStore::Clock now_;
  // Shared by every copy of the service: one login table per process.
  std::shared_ptr<weixinLoginStore> logins_;
};

// Builds the service over a router client made from Cfg.RereroraRouterURL
// (trimmed), `http` (absent: the default client, no time limit) and no
// default directory.
std::shared_ptr<Service> New(std::shared_ptr<router::HttpClient> http);

// The process-wide service, created with New(nullptr) on first use.
std::shared_ptr<Service> Default();
// Replaces the process-wide service (tests).
void SetDefault(std::shared_ptr<Service> service);

// ---- helpers shared by the channel kinds

struct WorkspaceScope {
  std::string IdentityID;
  std::string Path;
};
base::Result<WorkspaceScope> resolveWorkspaceScope(
    const std::string& workspace_id);
std::string normalizeIdentityID(std::string_view text);
base::Status validateIdentityMatch(const std::string& expected,
                                   std::string_view requested);
std::string normalizeAccess(std::string_view access);
std::string normalizeChannel(std::string_view channel);
bool isSupportedBindingChannel(std::string_view channel);
std::string normalizePairingCode(std::string_view code);
base::Result<std::string> generatePairingCode();
std::string hashPairingCode(std::string_view code);

struct IdentityPairing {
  std::string Access, Code, Hash;
};
base::Result<IdentityPairing> prepareIdentityPairing(std::string_view access,
                                                     std::string_view code);
base::Result<std::string> normalizeScopedDirectory(
    const std::string& workspace_path, std::string_view directory);
base::Json clonePayload(const base::Json* payload);
base::Result<base::Json> scopeFeishuRegistrationPayload(
    const WorkspaceScope& scope, const base::Json* payload);

base::Error badRequest(std::string code, std::string message);
base::Error wrapRouterError(std::string code, base::Error cause);

inline constexpr char kChannelMustBe[] =
    "channel must be 'telegram', 'slack', 'feishu', 'weixin', 'quillan', or "
    "'dingtalk'";

}  // namespace halvorn::apis::service::channel
