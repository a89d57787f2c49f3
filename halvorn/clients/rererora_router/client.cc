/*
 * Sends the channel router's requests: identities for five chat channels, the Feishu registration
 * and the peer bindings. The public identity methods only supply a path, a reply type and an error
 * text to the private templates List, Upsert and Remove, which do the work. Where arguments are
 * checked, that comes first, then Ready, then a single request, so a bad argument is reported even
 * when no router is configured. Nothing changes the client after construction. The templates are
 * defined in this source file, so other files cannot instantiate them.
 */
#include "halvorn/clients/rererora_router/client.h"

#include "base/strings.h"
#include "base/url.h"

namespace halvorn::clients::rererora_router {

namespace rc = clients::rererora::client;

namespace {
// The identity paths serve for listing and upserting as they stand. They end without a slash
// because Remove adds "/" and the id.
constexpr char kTelegramPath[] = "/identities/telegram";
constexpr char kFeishuPath[] = "/identities/feishu";
constexpr char kWeixinPath[] = "/identities/weixin";
constexpr char kQuillanPath[] = "/identities/quillan";
constexpr char kDingtalkPath[] = "/identities/dingtalk";
// Shared by listing with GET and by setting and clearing with POST.
constexpr char kBindingsPath[] = "/bindings";
}  // namespace

// Leaves configured_ at its default of true, so for a client built this way Ready depends on the
// pointer alone.
Client::Client(std::shared_ptr<const rc::BaseClient> base)
    : base_(std::move(base)) {}

Client Client::New(std::string_view router_url,
                   std::shared_ptr<HttpClient> http,
                   std::function<base::Result<std::string>()> device_id,
                   std::string account_id) {
  rc::Config cfg;
  // Trimming comes before the emptiness test below, so a URL of only spaces counts as not
  // configured.
  cfg.BaseURL = std::string(base::TrimSpace(router_url));
  cfg.HTTPClient = std::move(http);
  cfg.DeviceID = std::move(device_id);
  cfg.AccountID = std::move(account_id);
  // cfg is passed without being moved because its BaseURL is read once more below. After a move
  // that string could be empty, and a configured router would be taken for a missing one.
  Client c(std::make_shared<rc::BaseClient>(cfg));
  // BaseClient would fall back to the agent server's address: router calls
  // (bot credentials in their bodies) must never go there.
  c.configured_ = !cfg.BaseURL.empty();
  return c;
}

// The gate that the request methods of this class pass right before sending. Code that sends
// through Base() does not go through it and has to make sure itself that the router is configured.
base::Status Client::Ready() const {
  if (!configured_ || !base_) return base::Fail(kRouterNotConfigured);
  return {};
}

// The reply type must be default-constructible, since the base client fills in an existing object.
// If the request fails, that object is dropped and only the error is returned. The empty braces
// are the query.
template <typename Resp>
base::Result<Resp> Client::List(const base::Context& ctx,
                                std::string_view path) const {
  TRY_STATUS(Ready());
  Resp out;
  TRY_STATUS(base_->Get(ctx, path, {}, out));
  return out;
}

// The null test must stay ahead of the request, which dereferences the input. Nothing inside the
// input is checked, so an incomplete identity is left to the router to refuse.
template <typename Resp, typename In>
base::Result<Resp> Client::Upsert(const base::Context& ctx,
                                  std::string_view path, const In* input,
                                  std::string_view missing) const {
  if (input == nullptr) return base::Fail(std::string(missing));
  TRY_STATUS(Ready());
  Resp out;
  TRY_STATUS(base_->Post(ctx, path, {}, *input, out));
  return out;
}

template <typename Resp>
base::Result<Resp> Client::Remove(const base::Context& ctx,
                                  std::string_view path, std::string_view id,
                                  std::string_view missing) const {
  // A view into the caller's string, not a copy, and valid for the length of this call.
  std::string_view trimmed = base::TrimSpace(id);
  // An empty id would leave the path ending in a bare slash, which names no identity, so nothing
  // is sent.
  if (trimmed.empty()) return base::Fail(std::string(missing));
  TRY_STATUS(Ready());
  Resp out;
  // Escaping keeps the id a single path segment. The id " a/b " is trimmed to "a/b" and escaped to
  // "a%2Fb", giving "/identities/telegram/a%2Fb"; unescaped, the slash would split it into two
  // segments.
  std::string full = std::string(path) + "/" + base::PathEscape(trimmed);
  TRY_STATUS(base_->Delete(ctx, full, {}, out));
  return out;
}

// The list, upsert and delete calls of the channels below follow this same pattern and differ only
// in types, path and error text. A further channel needs a path constant and such a set of three.
base::Result<TelegramIdentitiesResponse> Client::ListTelegramIdentities(
    const base::Context& ctx) const {
  return List<TelegramIdentitiesResponse>(ctx, kTelegramPath);
}
base::Result<TelegramIdentityUpsertResponse> Client::UpsertTelegramIdentity(
    const base::Context& ctx, const TelegramIdentityUpsertInput* input) const {
  return Upsert<TelegramIdentityUpsertResponse>(
      ctx, kTelegramPath, input, "telegram identity input is required");
}
base::Result<TelegramIdentityDeleteResponse> Client::DeleteTelegramIdentity(
    const base::Context& ctx, std::string_view id) const {
  return Remove<TelegramIdentityDeleteResponse>(
      ctx, kTelegramPath, id, "telegram identity id is required");
}

base::Result<FeishuIdentitiesResponse> Client::ListFeishuIdentities(
    const base::Context& ctx) const {
  return List<FeishuIdentitiesResponse>(ctx, kFeishuPath);
}
base::Result<FeishuIdentityUpsertResponse> Client::UpsertFeishuIdentity(
    const base::Context& ctx, const FeishuIdentityUpsertInput* input) const {
  return Upsert<FeishuIdentityUpsertResponse>(
      ctx, kFeishuPath, input, "feishu identity input is required");
}
base::Result<FeishuIdentityDeleteResponse> Client::DeleteFeishuIdentity(
    const base::Context& ctx, std::string_view id) const {
  return Remove<FeishuIdentityDeleteResponse>(ctx, kFeishuPath, id,
                                              "feishu identity id is required");
}

base::Result<WeixinIdentitiesResponse> Client::ListWeixinIdentities(
    const base::Context& ctx) const {
  return List<WeixinIdentitiesResponse>(ctx, kWeixinPath);
}
base::Result<WeixinIdentityUpsertResponse> Client::UpsertWeixinIdentity(
    const base::Context& ctx, const WeixinIdentityUpsertInput* input) const {
  return Upsert<WeixinIdentityUpsertResponse>(
      ctx, kWeixinPath, input, "weixin identity input is required");
}
base::Result<WeixinIdentityDeleteResponse> Client::DeleteWeixinIdentity(
    const base::Context& ctx, std::string_view id) const {
  return Remove<WeixinIdentityDeleteResponse>(ctx, kWeixinPath, id,
                                              "weixin identity id is required");
}

base::Result<QuillanIdentitiesResponse> Client::ListQuillanIdentities(
    const base::Context& ctx) const {
  return List<QuillanIdentitiesResponse>(ctx, kQuillanPath);
}
base::Result<QuillanIdentityUpsertResponse> Client::UpsertQuillanIdentity(
    const base::Context& ctx, const QuillanIdentityUpsertInput* input) const {
  return Upsert<QuillanIdentityUpsertResponse>(
      ctx, kQuillanPath, input, "quillan identity input is required");
}
base::Result<QuillanIdentityDeleteResponse> Client::DeleteQuillanIdentity(
    const base::Context& ctx, std::string_view id) const {
  return Remove<QuillanIdentityDeleteResponse>(
      ctx, kQuillanPath, id, "quillan identity id is required");
}

base::Result<DingtalkIdentitiesResponse> Client::ListDingtalkIdentities(
    const base::Context& ctx) const {
  return List<DingtalkIdentitiesResponse>(ctx, kDingtalkPath);
}
base::Result<DingtalkIdentityUpsertResponse> Client::UpsertDingtalkIdentity(
    const base::Context& ctx, const DingtalkIdentityUpsertInput* input) const {
  return Upsert<DingtalkIdentityUpsertResponse>(
      ctx, kDingtalkPath, input, "dingtalk identity input is required");
}
base::Result<DingtalkIdentityDeleteResponse> Client::DeleteDingtalkIdentity(
    const base::Context& ctx, std::string_view id) const {
  return Remove<DingtalkIdentityDeleteResponse>(
      ctx, kDingtalkPath, id, "dingtalk identity id is required");
}

// A Result with a value does not mean that the registration started: an error status from the
// router also arrives as a value, so the caller must look at the status in it.
base::Result<rc::RawResponse> Client::StartFeishuRegistrationRaw(
    const base::Context& ctx, const base::Json& payload) const {
  TRY_STATUS(Ready());
  return base_->PostRaw(ctx, "/identities/feishu/register", {}, payload);
}
// Asks once and returns. Repeating the poll, and waiting in between, is up to the caller.
base::Result<rc::RawResponse> Client::PollFeishuRegistrationRaw(
    const base::Context& ctx, const base::Json& payload) const {
  TRY_STATUS(Ready());
  return base_->PostRaw(ctx, "/identities/feishu/register/poll", {}, payload);
}

base::Result<BindingsListResponse> Client::ListBindings(
    const base::Context& ctx, const BindingsListOptions* options) const {
  TRY_STATUS(Ready());
  rc::Query query;
  if (options) {
    // Each filter is judged by itself, so one may be sent without the other. A value of only
    // spaces counts as no filter; sent along, it would ask for a channel with an empty name.
    if (auto ch = base::TrimSpace(options->Channel); !ch.empty()) {
      query["channel"] = {std::string(ch)};
    }
    if (auto id = base::TrimSpace(options->IdentityID); !id.empty()) {
      query["identityId"] = {std::string(id)};
    }
  }
  BindingsListResponse out;
  TRY_STATUS(base_->Get(ctx, kBindingsPath, query, out));
  return out;
}

// Trimming serves only the checks here: a channel of " tg " passes and is sent with its spaces,
// whereas ClearBinding sends "tg". The identity id may be empty and is not checked.
base::Result<OKResponse> Client::SetBinding(
    const base::Context& ctx, const BindingUpsertInput* input) const {
  if (input == nullptr) return base::Fail("binding input is required");
  if (base::TrimSpace(input->Channel).empty())
    return base::Fail("binding channel is required");
  if (base::TrimSpace(input->PeerID).empty())
    return base::Fail("binding peerId is required");
  // This check keeps a set from turning into a removal, because a post without a directory clears
  // the peer's binding.
  if (base::TrimSpace(input->Directory).empty()) {
    return base::Fail("binding directory is required");
  }
  TRY_STATUS(Ready());
  OKResponse out;
  TRY_STATUS(base_->Post(ctx, kBindingsPath, {}, *input, out));
  return out;
}

// Posts to the same path as SetBinding but cannot call it, since the missing directory would be
// refused there. It trims first and checks afterwards, so the values tested are the ones sent.
base::Result<OKResponse> Client::ClearBinding(const base::Context& ctx,
                                              std::string_view channel,
                                              std::string_view identity_id,
                                              std::string_view peer_id) const {
  // Directory is left unset on purpose, as its absence is what asks for the removal.
  BindingUpsertInput input;
  input.Channel = std::string(base::TrimSpace(channel));
  input.IdentityID = std::string(base::TrimSpace(identity_id));
  input.PeerID = std::string(base::TrimSpace(peer_id));
  if (input.Channel.empty()) return base::Fail("binding channel is required");
  if (input.PeerID.empty()) return base::Fail("binding peerId is required");
  TRY_STATUS(Ready());
  OKResponse out;
  TRY_STATUS(base_->Post(ctx, kBindingsPath, {}, input, out));
  return out;
}

}  // namespace halvorn::clients::rererora_router
