/*
 * Maps each router record to JSON and back from one table, so no record needs parsing code of its
 * own. The first half specializes Schema for a record, pairing each JSON key with a pointer to the
 * member that holds its value. The second half defines Read and Write for the same records; both
 * hand kTable<T> to the shared ReadFields and WriteFields, so the two directions use the same key
 * names. The tables sit in the codec's internal namespace and the functions in the records'
 * namespace. Nothing here keeps state between calls.
 */
#include "halvorn/clients/rererora_router/types.h"

#include "halvorn/clients/rererora/model/record_codec.h"

// Field tables, in the order the router documents its members.
namespace halvorn::clients::rererora::model::internal {

namespace r = ::halvorn::clients::rererora_router;

// Expands to an explicit specialization, which C++ accepts only in the namespace of the primary
// template or one enclosing it; hence the tables live here and reach the records through the alias
// r. A specialization must also be declared before any use that would instantiate it, so the
// tables stay above the codec functions. The preprocessor splits arguments at commas outside
// parentheses, and angle brackets do not protect them: r::IdentitiesResponse<r::IdentityItem>
// passes as one T, but a template with two arguments would spill its second one into the field
// list.
#define ROUTER_SCHEMA(T, ...)                            \
  template <>                                            \
  struct Schema<T> {                                     \
    static constexpr auto kFields = Fields(__VA_ARGS__); \
  };

// The strings are the wire names and the member pointers are checked by the compiler, so renaming
// a C++ member leaves the JSON alone while editing a string changes the protocol. Members held in
// std::optional, and strings the header calls optional, are listed with O, the others with F. A
// new struct member is not carried until it has an entry here, and the compiler does not report a
// missing one. In the Flat tables, &r::FlatUpsertResponse::ID has the type of a pointer into the
// base UpsertIdentityResult, while OK points into the derived struct, so one table mixes both
// classes.
ROUTER_SCHEMA(r::TelegramIdentityUpsertInput,
              O("id", &r::TelegramIdentityUpsertInput::ID),
              F("token", &r::TelegramIdentityUpsertInput::Token),
              O("enabled", &r::TelegramIdentityUpsertInput::Enabled),
              O("directory", &r::TelegramIdentityUpsertInput::Directory),
              O("access", &r::TelegramIdentityUpsertInput::Access),
              O("pairingCodeHash",
                &r::TelegramIdentityUpsertInput::PairingCodeHash))
ROUTER_SCHEMA(
    r::FeishuIdentityUpsertInput, O("id", &r::FeishuIdentityUpsertInput::ID),
    F("appId", &r::FeishuIdentityUpsertInput::AppID),
    F("appSecret", &r::FeishuIdentityUpsertInput::AppSecret),
    O("verificationToken", &r::FeishuIdentityUpsertInput::VerificationToken),
    O("encryptKey", &r::FeishuIdentityUpsertInput::EncryptKey),
    O("enabled", &r::FeishuIdentityUpsertInput::Enabled),
    O("directory", &r::FeishuIdentityUpsertInput::Directory),
    O("access", &r::FeishuIdentityUpsertInput::Access),
    O("pairingCodeHash", &r::FeishuIdentityUpsertInput::PairingCodeHash))
ROUTER_SCHEMA(r::WeixinIdentityUpsertInput,
              O("id", &r::WeixinIdentityUpsertInput::ID),
              F("token", &r::WeixinIdentityUpsertInput::Token),
              O("botId", &r::WeixinIdentityUpsertInput::BotID),
              O("baseUrl", &r::WeixinIdentityUpsertInput::BaseURL),
              O("cdnBaseUrl", &r::WeixinIdentityUpsertInput::CDNBaseURL),
              O("routeTag", &r::WeixinIdentityUpsertInput::RouteTag),
              O("enabled", &r::WeixinIdentityUpsertInput::Enabled),
              O("directory", &r::WeixinIdentityUpsertInput::Directory))
ROUTER_SCHEMA(r::QuillanIdentityUpsertInput,
              O("id", &r::QuillanIdentityUpsertInput::ID),
              F("appKey", &r::QuillanIdentityUpsertInput::AppKey),
              F("appSecret", &r::QuillanIdentityUpsertInput::AppSecret),
              F("agentId", &r::QuillanIdentityUpsertInput::AgentID),
              O("enabled", &r::QuillanIdentityUpsertInput::Enabled),
              O("directory", &r::QuillanIdentityUpsertInput::Directory),
              O("access", &r::QuillanIdentityUpsertInput::Access),
              O("pairingCodeHash",
                &r::QuillanIdentityUpsertInput::PairingCodeHash))
ROUTER_SCHEMA(r::DingtalkIdentityUpsertInput,
              O("id", &r::DingtalkIdentityUpsertInput::ID),
              F("clientId", &r::DingtalkIdentityUpsertInput::ClientID),
              F("clientSecret", &r::DingtalkIdentityUpsertInput::ClientSecret),
              O("enabled", &r::DingtalkIdentityUpsertInput::Enabled),
              O("directory", &r::DingtalkIdentityUpsertInput::Directory),
              O("access", &r::DingtalkIdentityUpsertInput::Access),
              O("pairingCodeHash",
                &r::DingtalkIdentityUpsertInput::PairingCodeHash))
ROUTER_SCHEMA(r::IdentityItem, F("id", &r::IdentityItem::ID),
              F("enabled", &r::IdentityItem::Enabled),
              F("running", &r::IdentityItem::Running),
              O("access", &r::IdentityItem::Access),
              O("pairingRequired", &r::IdentityItem::PairingRequired))
ROUTER_SCHEMA(r::WeixinIdentityItem, F("id", &r::WeixinIdentityItem::ID),
              F("enabled", &r::WeixinIdentityItem::Enabled),
              F("running", &r::WeixinIdentityItem::Running),
              O("botId", &r::WeixinIdentityItem::BotID))
ROUTER_SCHEMA(r::UpsertIdentityResult, F("id", &r::UpsertIdentityResult::ID),
              F("enabled", &r::UpsertIdentityResult::Enabled),
              O("access", &r::UpsertIdentityResult::Access),
              O("pairingRequired", &r::UpsertIdentityResult::PairingRequired),
              O("applied", &r::UpsertIdentityResult::Applied),
              O("starting", &r::UpsertIdentityResult::Starting),
              O("error", &r::UpsertIdentityResult::Error))
ROUTER_SCHEMA(r::DeleteIdentityResult, F("id", &r::DeleteIdentityResult::ID),
              F("deleted", &r::DeleteIdentityResult::Deleted),
              O("applied", &r::DeleteIdentityResult::Applied),
              O("starting", &r::DeleteIdentityResult::Starting),
              O("error", &r::DeleteIdentityResult::Error))
ROUTER_SCHEMA(r::IdentitiesResponse<r::IdentityItem>,
              F("ok", &r::IdentitiesResponse<r::IdentityItem>::OK),
              F("items", &r::IdentitiesResponse<r::IdentityItem>::Items))
ROUTER_SCHEMA(r::IdentitiesResponse<r::WeixinIdentityItem>,
              F("ok", &r::IdentitiesResponse<r::WeixinIdentityItem>::OK),
              F("items", &r::IdentitiesResponse<r::WeixinIdentityItem>::Items))
ROUTER_SCHEMA(r::TelegramIdentityUpsertResponse,
              F("ok", &r::TelegramIdentityUpsertResponse::OK),
              F("telegram", &r::TelegramIdentityUpsertResponse::Telegram))
ROUTER_SCHEMA(r::TelegramIdentityDeleteResponse,
              F("ok", &r::TelegramIdentityDeleteResponse::OK),
              F("telegram", &r::TelegramIdentityDeleteResponse::Telegram))
ROUTER_SCHEMA(r::FeishuIdentityUpsertResponse,
              F("ok", &r::FeishuIdentityUpsertResponse::OK),
              F("feishu", &r::FeishuIdentityUpsertResponse::Feishu))
ROUTER_SCHEMA(r::FeishuIdentityDeleteResponse,
              F("ok", &r::FeishuIdentityDeleteResponse::OK),
              F("feishu", &r::FeishuIdentityDeleteResponse::Feishu))
ROUTER_SCHEMA(r::WeixinIdentityUpsertResponse,
              F("ok", &r::WeixinIdentityUpsertResponse::OK),
              F("weixin", &r::WeixinIdentityUpsertResponse::Weixin))
ROUTER_SCHEMA(r::WeixinIdentityDeleteResponse,
              F("ok", &r::WeixinIdentityDeleteResponse::OK),
              F("weixin", &r::WeixinIdentityDeleteResponse::Weixin))
ROUTER_SCHEMA(r::FlatUpsertResponse, F("ok", &r::FlatUpsertResponse::OK),
              F("id", &r::FlatUpsertResponse::ID),
              F("enabled", &r::FlatUpsertResponse::Enabled),
              O("access", &r::FlatUpsertResponse::Access),
              O("pairingRequired", &r::FlatUpsertResponse::PairingRequired),
              O("applied", &r::FlatUpsertResponse::Applied),
              O("starting", &r::FlatUpsertResponse::Starting),
              O("error", &r::FlatUpsertResponse::Error))
ROUTER_SCHEMA(r::FlatDeleteResponse, F("ok", &r::FlatDeleteResponse::OK),
              F("id", &r::FlatDeleteResponse::ID),
              F("deleted", &r::FlatDeleteResponse::Deleted),
              O("applied", &r::FlatDeleteResponse::Applied),
              O("starting", &r::FlatDeleteResponse::Starting),
              O("error", &r::FlatDeleteResponse::Error))
ROUTER_SCHEMA(r::BindingUpsertInput,
              F("channel", &r::BindingUpsertInput::Channel),
              O("identityId", &r::BindingUpsertInput::IdentityID),
              F("peerId", &r::BindingUpsertInput::PeerID),
              O("directory", &r::BindingUpsertInput::Directory))
ROUTER_SCHEMA(r::BindingItem, F("channel", &r::BindingItem::Channel),
              F("identityId", &r::BindingItem::IdentityID),
              F("peerId", &r::BindingItem::PeerID),
              F("directory", &r::BindingItem::Directory),
              O("updatedAt", &r::BindingItem::UpdatedAt))
ROUTER_SCHEMA(r::BindingsListResponse, F("ok", &r::BindingsListResponse::OK),
              F("items", &r::BindingsListResponse::Items))
ROUTER_SCHEMA(r::OKResponse, F("ok", &r::OKResponse::OK))

#undef ROUTER_SCHEMA

}  // namespace halvorn::clients::rererora::model::internal

namespace halvorn::clients::rererora_router {

namespace model = clients::rererora::model;

// Both functions are thin: they pass the record's address and its table on, and Read returns the
// status of ReadFields unchanged. They must be defined in the namespace of the records, because
// callers find them by argument-dependent lookup on T. The signatures have to match the declaring
// macro in the header exactly; a changed parameter type would create a separate overload and leave
// the declared function without a definition at link time. The alias model names the same
// namespace that the header spells out, so the types agree.
#define ROUTER_DEFINE_CODEC(T)                                               \
  base::Status Read(const model::JsonValue& v, T& out) {                     \
    return model::internal::ReadFields(v, &out, model::internal::kTable<T>); \
  }                                                                          \
  void Write(model::JsonWriter& w, const T& v) {                             \
    model::internal::WriteFields(w, &v, model::internal::kTable<T>);         \
  }

// Keep this list in step with the declarations in the header and with the tables above: a new
// record needs a line in all three. Each IdentitiesResponse instance is listed by itself, so a
// further item type needs its own table and codec. Aliases get no line, since TelegramIdentityItem
// is IdentityItem and a second line would define the same functions twice. The order is free,
// because the header has already declared them all. BindingsListOptions is absent because its
// members go into the query string, not into JSON.
ROUTER_DEFINE_CODEC(TelegramIdentityUpsertInput)
ROUTER_DEFINE_CODEC(FeishuIdentityUpsertInput)
ROUTER_DEFINE_CODEC(WeixinIdentityUpsertInput)
ROUTER_DEFINE_CODEC(QuillanIdentityUpsertInput)
ROUTER_DEFINE_CODEC(DingtalkIdentityUpsertInput)
ROUTER_DEFINE_CODEC(IdentityItem)
ROUTER_DEFINE_CODEC(WeixinIdentityItem)
ROUTER_DEFINE_CODEC(UpsertIdentityResult)
ROUTER_DEFINE_CODEC(DeleteIdentityResult)
ROUTER_DEFINE_CODEC(IdentitiesResponse<IdentityItem>)
ROUTER_DEFINE_CODEC(IdentitiesResponse<WeixinIdentityItem>)
ROUTER_DEFINE_CODEC(TelegramIdentityUpsertResponse)
ROUTER_DEFINE_CODEC(TelegramIdentityDeleteResponse)
ROUTER_DEFINE_CODEC(FeishuIdentityUpsertResponse)
ROUTER_DEFINE_CODEC(FeishuIdentityDeleteResponse)
ROUTER_DEFINE_CODEC(WeixinIdentityUpsertResponse)
ROUTER_DEFINE_CODEC(WeixinIdentityDeleteResponse)
ROUTER_DEFINE_CODEC(FlatUpsertResponse)
ROUTER_DEFINE_CODEC(FlatDeleteResponse)
ROUTER_DEFINE_CODEC(BindingUpsertInput)
ROUTER_DEFINE_CODEC(BindingItem)
ROUTER_DEFINE_CODEC(BindingsListResponse)
ROUTER_DEFINE_CODEC(OKResponse)

#undef ROUTER_DEFINE_CODEC

}  // namespace halvorn::clients::rererora_router
