// GlobalService: the agent server's global endpoints.
#pragma once

#include <memory>

#include "base/context.h"
#include "halvorn/clients/rererora/client/base_client.h"
#include "halvorn/clients/rererora/service/global_event_stream.h"

namespace halvorn::clients::rererora::service {

inline constexpr char kGlobalEventPath[] = "/global/event";

struct GlobalService {
  std::shared_ptr<const client::BaseClient> Client;

  // Opens "/global/event" without a query (so the directory header carries
  // the client's default directory). Never fails by itself: failures arrive
  // on Errors.
  GlobalEventStream Event(const base::Context& ctx) const;
};

}  // namespace halvorn::clients::rererora::service
