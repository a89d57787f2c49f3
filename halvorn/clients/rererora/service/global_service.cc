/*
 * Maps the agent's global operations to HTTP calls on the shared BaseClient, which must be set
 * before a method is called. The request methods go through the typed verb helpers, which return
 * either the decoded reply or the call's error. Event instead returns a stream whose failures
 * arrive on its error queue.
 */
#include "halvorn/clients/rererora/service/global_service.h"

#include "halvorn/clients/rererora/service/common.h"

namespace halvorn::clients::rererora::service {

base::Result<model::HealthResponse> GlobalService::Health(
    const base::Context& ctx) const {
  return internal::GetAs<model::HealthResponse>(*Client, ctx, "/global/health",
                                                {});
}

base::Result<model::Config> GlobalService::ConfigGet(
    const base::Context& ctx) const {
  return internal::GetAs<model::Config>(*Client, ctx, "/global/config", {});
}

base::Result<model::Config> GlobalService::ConfigUpdate(
    const base::Context& ctx, const model::Config& config) const {
  return internal::PatchAs<model::Config>(*Client, ctx, "/global/config", {},
                                          config);
}

base::Result<bool> GlobalService::Dispose(const base::Context& ctx) const {
  // Without a body argument PostAs sends its default, NoBody.
  return internal::PostAs<bool>(*Client, ctx, "/global/dispose", {});
}

GlobalEventStream GlobalService::Event(const base::Context& ctx) const {
  // The returned stream takes over the raw SSE stream, so closing it also ends the reader.
  return GlobalEventStream::Decode(Client->StreamSSE(ctx, kGlobalEventPath));
}

base::Result<model::List<model::GlobalSession>> GlobalService::SessionList(
    const base::Context& ctx,
    const model::GlobalSessionListOptions* opts) const {
  return internal::GetAs<model::List<model::GlobalSession>>(
      *Client, ctx, "/experimental/session",
      internal::FromModel(model::ToQuery(opts)));
}

base::Result<base::Json> GlobalService::GuidePersonal(
    const base::Context& ctx, const model::UpdatePersonal& input) const {
  return internal::PostAs<base::Json>(*Client, ctx, "/guide/personal", {},
                                      input);
}

}  // namespace halvorn::clients::rererora::service
