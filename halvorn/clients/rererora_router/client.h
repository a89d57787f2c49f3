// Client of the channel router: bot identities per chat channel and peer
// bindings to agent working directories. Read-only after construction.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/clients/rererora/client/base_client.h"
#include "halvorn/clients/rererora_router/types.h"

namespace halvorn::clients::rererora_router {

using clients::rererora::client::BaseClient;
using clients::rererora::client::HttpClient;

class Client {
 public:
  // Nothing is sent while the router URL is empty: calls fail with
  // kRouterNotConfigured instead of reaching some other local service.
  explicit Client(std::shared_ptr<const rererora::client::BaseClient> base);

  // The base URL is trimmed of white space; no default directory. Every
  // request carries the device-id header from `device_id` (left out when it
  // fails or is absent) and the account-id header (left out when empty).
  static Client New(
      std::string_view router_url, std::shared_ptr<HttpClient> http = nullptr,
      std::function<base::Result<std::string>()> device_id = nullptr,
      std::string account_id = "");

  // For the pass-through calls of the Feishu registration (PostRaw).
  const std::shared_ptr<const rererora::client::BaseClient>& Base() const {
    return base_;
  }

  base::Result<TelegramIdentitiesResponse> ListTelegramIdentities(
      const base::Context& ctx) const;
  base::Result<TelegramIdentityUpsertResponse> UpsertTelegramIdentity(
      const base::Context& ctx, const TelegramIdentityUpsertInput* input) const;
  base::Result<TelegramIdentityDeleteResponse> DeleteTelegramIdentity(
      const base::Context& ctx, std::string_view id) const;

  base::Result<FeishuIdentitiesResponse> ListFeishuIdentities(
      const base::Context& ctx) const;
  base::Result<FeishuIdentityUpsertResponse> UpsertFeishuIdentity(
      const base::Context& ctx, const FeishuIdentityUpsertInput* input) const;
  base::Result<FeishuIdentityDeleteResponse> DeleteFeishuIdentity(
      const base::Context& ctx, std::string_view id) const;

  base::Result<WeixinIdentitiesResponse> ListWeixinIdentities(
      const base::Context& ctx) const;
  base::Result<WeixinIdentityUpsertResponse> UpsertWeixinIdentity(
      const base::Context& ctx, const WeixinIdentityUpsertInput* input) const;
  base::Result<WeixinIdentityDeleteResponse> DeleteWeixinIdentity(
      const base::Context& ctx, std::string_view id) const;

  base::Result<QuillanIdentitiesResponse> ListQuillanIdentities(
      const base::Context& ctx) const;
  base::Result<QuillanIdentityUpsertResponse> UpsertQuillanIdentity(
      const base::Context& ctx, const QuillanIdentityUpsertInput* input) const;
  base::Result<QuillanIdentityDeleteResponse> DeleteQuillanIdentity(
      const base::Context& ctx, std::string_view id) const;

  base::Result<DingtalkIdentitiesResponse> ListDingtalkIdentities(
      const base::Context& ctx) const;
  base::Result<DingtalkIdentityUpsertResponse> UpsertDingtalkIdentity(
      const base::Context& ctx, const DingtalkIdentityUpsertInput* input) const;
  base::Result<DingtalkIdentityDeleteResponse> DeleteDingtalkIdentity(
      const base::Context& ctx, std::string_view id) const;

  // POST the object to the Feishu app registration's start or poll; the
  // router's status, content type and body come back unread, whatever the
  // status.
  base::Result<rererora::client::RawResponse> StartFeishuRegistrationRaw(
      const base::Context& ctx, const base::Json& payload) const;
  base::Result<rererora::client::RawResponse> PollFeishuRegistrationRaw(
      const base::Context& ctx, const base::Json& payload) const;

  // GET /bindings with "channel" and "identityId" (trimmed, each only when
  // not empty); absent options send no query.
  base::Result<BindingsListResponse> ListBindings(
      const base::Context& ctx, const BindingsListOptions* options) const;
  // POST /bindings with the input unchanged after checking it.
  base::Result<OKResponse> SetBinding(const base::Context& ctx,
                                      const BindingUpsertInput* input) const;
  // POST /bindings without a directory, which removes the peer's binding.
  base::Result<OKResponse> ClearBinding(const base::Context& ctx,
                                        std::string_view channel,
                                        std::string_view identity_id,
                                        std::string_view peer_id) const;

 private:
  base::Status Ready() const;
  template <typename Resp>
  base::Result<Resp> List(const base::Context& ctx,
                          std::string_view path) const;
  template <typename Resp, typename In>
  base::Result<Resp> Upsert(const base::Context& ctx, std::string_view path,
                            const In* input, std::string_view missing) const;
  template <typename Resp>
  base::Result<Resp> Remove(const base::Context& ctx, std::string_view path,
                            std::string_view id,
                            std::string_view missing) const;

  std::shared_ptr<const rererora::client::BaseClient> base_;
  bool configured_ = true;
};

inline constexpr char kRouterNotConfigured[] =
    "channel router URL is not configured";

}  // namespace halvorn::clients::rererora_router
