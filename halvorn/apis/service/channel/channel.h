// The chat-channel service as its builders see it: identities and bindings
// kept in the channel router. Its route handlers are bound by name in the
// route table's registry (halvorn/apis/apis.cc). Declared ahead of the
// channel service (identities, bindings, pairing, QR-code login), which will
// implement it; until then its routes answer "not implemented".
#pragma once

#include <memory>

#include "halvorn/clients/rererora_router/client.h"

namespace halvorn::apis::service::channel {

class Service {
 public:
  virtual ~Service() = default;
  // The router client the service talks through.
  virtual const clients::rererora_router::Client& Router() const = 0;
};

// Builds the service over a router client made from Cfg.RereroraRouterURL
// (trimmed), `http` and no default directory. Cannot fail.
std::shared_ptr<Service> New(
    std::shared_ptr<clients::rererora_router::HttpClient> http);

}  // namespace halvorn::apis::service::channel
