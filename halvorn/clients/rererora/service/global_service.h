// GlobalService: the agent server's global endpoints (no directory scope).
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/clients/rererora/client/base_client.h"
#include "halvorn/clients/rererora/model/model.h"
#include "halvorn/clients/rererora/service/global_event_stream.h"

namespace halvorn::clients::rererora::service {

inline constexpr char kGlobalEventPath[] = "/global/event";

struct GlobalService {
  std::shared_ptr<const client::BaseClient> Client;

  base::Result<model::HealthResponse> Health(const base::Context& ctx) const;
  base::Result<model::Config> ConfigGet(const base::Context& ctx) const;
  base::Result<model::Config> ConfigUpdate(const base::Context& ctx,
                                           const model::Config& config) const;
  base::Result<bool> Dispose(const base::Context& ctx) const;

  // Opens "/global/event" without a query (so the directory header carries
  // the client's default directory). Never fails by itself: failures arrive
  // on Errors.
  GlobalEventStream Event(const base::Context& ctx) const;

  // GET /experimental/session: sessions across projects.
  base::Result<model::List<model::GlobalSession>> SessionList(
      const base::Context& ctx,
      const model::GlobalSessionListOptions* opts = nullptr) const;
  base::Result<base::Json> GuidePersonal(
      const base::Context& ctx, const model::UpdatePersonal& input) const;
};

}  // namespace halvorn::clients::rererora::service
