// Records of the channel router's HTTP API. Members marked optional are left
// out of the JSON when empty or absent. Upsert inputs carry bot credentials:
// they travel only in request bodies, never in a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "halvorn/clients/rererora/model/wire.h"

namespace halvorn::clients::rererora_router {

template <typename T>
using List = clients::rererora::model::List<T>;

// ---- identity inputs

struct TelegramIdentityUpsertInput {
  std::string ID;               // "id", optional
  std::string Token;            // "token"
  std::optional<bool> Enabled;  // "enabled", absent = not sent
  std::string Directory;        // "directory", optional
  std::string Access;           // "access", optional
  std::string PairingCodeHash;  // "pairingCodeHash", optional
};

struct FeishuIdentityUpsertInput {
  std::string ID;                 // "id", optional
  std::string AppID;              // "appId"
  std::string AppSecret;          // "appSecret"
  std::string VerificationToken;  // "verificationToken", optional
  std::string EncryptKey;         // "encryptKey", optional
  std::optional<bool> Enabled;    // "enabled"
  std::string Directory;          // "directory", optional
  std::string Access;             // "access", optional
  std::string PairingCodeHash;    // "pairingCodeHash", optional
};

struct WeixinIdentityUpsertInput {
  std::string ID;                   // "id", optional
  std::string Token;                // "token"
  std::string BotID;                // "botId", optional
  std::string BaseURL;              // "baseUrl", optional
  std::string CDNBaseURL;           // "cdnBaseUrl", optional
  std::optional<int64_t> RouteTag;  // "routeTag", absent = not sent
  std::optional<bool> Enabled;      // "enabled"
  std::string Directory;            // "directory", optional
};

struct QuillanIdentityUpsertInput {
  std::string ID;               // "id", optional
  std::string AppKey;           // "appKey"
  std::string AppSecret;        // "appSecret"
  std::string AgentID;          // "agentId"
  std::optional<bool> Enabled;  // "enabled"
  std::string Directory;        // "directory", optional
  std::string Access;           // "access", optional
  std::string PairingCodeHash;  // "pairingCodeHash", optional
};

struct DingtalkIdentityUpsertInput {
  std::string ID;               // "id", optional
  std::string ClientID;         // "clientId"
  std::string ClientSecret;     // "clientSecret"
  std::optional<bool> Enabled;  // "enabled"
  std::string Directory;        // "directory", optional
  std::string Access;           // "access", optional
  std::string PairingCodeHash;  // "pairingCodeHash", optional
};

// ---- identity items and results

// Telegram, Feishu, Quillan and DingTalk identities.
struct IdentityItem {
  std::string ID;                       // "id"
  bool Enabled = false;                 // "enabled"
  bool Running = false;                 // "running"
  std::string Access;                   // "access", optional
  std::optional<bool> PairingRequired;  // "pairingRequired", optional
};
using TelegramIdentityItem = IdentityItem;
using FeishuIdentityItem = IdentityItem;
using QuillanIdentityItem = IdentityItem;
using DingtalkIdentityItem = IdentityItem;

struct WeixinIdentityItem {
  std::string ID;        // "id"
  bool Enabled = false;  // "enabled"
  bool Running = false;  // "running"
  std::string BotID;     // "botId", optional
};

struct UpsertIdentityResult {
  std::string ID;                       // "id"
  bool Enabled = false;                 // "enabled"
  std::string Access;                   // "access", optional
  std::optional<bool> PairingRequired;  // "pairingRequired", optional
  std::optional<bool> Applied;          // "applied", optional
  std::optional<bool> Starting;         // "starting", optional
  std::string Error;                    // "error", optional
};

struct DeleteIdentityResult {
  std::string ID;                // "id"
  bool Deleted = false;          // "deleted"
  std::optional<bool> Applied;   // "applied", optional
  std::optional<bool> Starting;  // "starting", optional
  std::string Error;             // "error", optional
};

// ---- replies

template <typename Item>
struct IdentitiesResponse {
  bool OK = false;   // "ok"
  List<Item> Items;  // "items"
};
using TelegramIdentitiesResponse = IdentitiesResponse<IdentityItem>;
using FeishuIdentitiesResponse = IdentitiesResponse<IdentityItem>;
using QuillanIdentitiesResponse = IdentitiesResponse<IdentityItem>;
using DingtalkIdentitiesResponse = IdentitiesResponse<IdentityItem>;
using WeixinIdentitiesResponse = IdentitiesResponse<WeixinIdentityItem>;

// Result nested under the channel's key ("telegram", "feishu", "weixin").
struct TelegramIdentityUpsertResponse {
  bool OK = false;
  UpsertIdentityResult Telegram;
};
struct TelegramIdentityDeleteResponse {
  bool OK = false;
  DeleteIdentityResult Telegram;
};
struct FeishuIdentityUpsertResponse {
  bool OK = false;
  UpsertIdentityResult Feishu;
};
struct FeishuIdentityDeleteResponse {
  bool OK = false;
  DeleteIdentityResult Feishu;
};
struct WeixinIdentityUpsertResponse {
  bool OK = false;
  UpsertIdentityResult Weixin;
};
struct WeixinIdentityDeleteResponse {
  bool OK = false;
  DeleteIdentityResult Weixin;
};

// Result members beside "ok" at the top level.
struct FlatUpsertResponse : UpsertIdentityResult {
  bool OK = false;
};
struct FlatDeleteResponse : DeleteIdentityResult {
  bool OK = false;
};
using QuillanIdentityUpsertResponse = FlatUpsertResponse;
using QuillanIdentityDeleteResponse = FlatDeleteResponse;
using DingtalkIdentityUpsertResponse = FlatUpsertResponse;
using DingtalkIdentityDeleteResponse = FlatDeleteResponse;

// ---- bindings

struct BindingsListOptions {
  std::string Channel;     // query "channel"
  std::string IdentityID;  // query "identityId"
};

struct BindingUpsertInput {
  std::string Channel;     // "channel"
  std::string IdentityID;  // "identityId", optional
  std::string PeerID;      // "peerId"
  std::string Directory;   // "directory", optional: absent removes the binding
};

struct BindingItem {
  std::string Channel;               // "channel"
  std::string IdentityID;            // "identityId"
  std::string PeerID;                // "peerId"
  std::string Directory;             // "directory"
  std::optional<int64_t> UpdatedAt;  // "updatedAt", optional
};

struct BindingsListResponse {
  bool OK = false;
  List<BindingItem> Items;
};

struct OKResponse {
  bool OK = false;
};

// JSON reading and writing, found by argument-dependent lookup.
#define ROUTER_DECLARE_CODEC(T)                                            \
  base::Status Read(const clients::rererora::model::JsonValue& v, T& out); \
  void Write(clients::rererora::model::JsonWriter& w, const T& v);

ROUTER_DECLARE_CODEC(TelegramIdentityUpsertInput)
ROUTER_DECLARE_CODEC(FeishuIdentityUpsertInput)
ROUTER_DECLARE_CODEC(WeixinIdentityUpsertInput)
ROUTER_DECLARE_CODEC(QuillanIdentityUpsertInput)
ROUTER_DECLARE_CODEC(DingtalkIdentityUpsertInput)
ROUTER_DECLARE_CODEC(IdentityItem)
ROUTER_DECLARE_CODEC(WeixinIdentityItem)
ROUTER_DECLARE_CODEC(UpsertIdentityResult)
ROUTER_DECLARE_CODEC(DeleteIdentityResult)
ROUTER_DECLARE_CODEC(IdentitiesResponse<IdentityItem>)
ROUTER_DECLARE_CODEC(IdentitiesResponse<WeixinIdentityItem>)
ROUTER_DECLARE_CODEC(TelegramIdentityUpsertResponse)
ROUTER_DECLARE_CODEC(TelegramIdentityDeleteResponse)
ROUTER_DECLARE_CODEC(FeishuIdentityUpsertResponse)
ROUTER_DECLARE_CODEC(FeishuIdentityDeleteResponse)
ROUTER_DECLARE_CODEC(WeixinIdentityUpsertResponse)
ROUTER_DECLARE_CODEC(WeixinIdentityDeleteResponse)
ROUTER_DECLARE_CODEC(FlatUpsertResponse)
ROUTER_DECLARE_CODEC(FlatDeleteResponse)
ROUTER_DECLARE_CODEC(BindingUpsertInput)
ROUTER_DECLARE_CODEC(BindingItem)
ROUTER_DECLARE_CODEC(BindingsListResponse)
ROUTER_DECLARE_CODEC(OKResponse)

#undef ROUTER_DECLARE_CODEC

}  // namespace halvorn::clients::rererora_router
