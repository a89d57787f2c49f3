#include "halvorn/clients/rererora/service/global_service.h"

namespace halvorn::clients::rererora::service {

GlobalEventStream GlobalService::Event(const base::Context& ctx) const {
  return GlobalEventStream::Decode(Client->StreamSSE(ctx, kGlobalEventPath));
}

}  // namespace halvorn::clients::rererora::service
