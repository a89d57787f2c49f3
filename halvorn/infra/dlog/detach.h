// A context for work that must run to its end after the request that began
// it has gone: no cancellation or deadline, the request's log id kept.
#pragma once

#include <string>

#include "base/context.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::infra::dlog {

inline base::Context Detach(const base::Context& ctx) {
  base::Context out = base::Context::Background();
  if (const std::any* id = ctx.Value(kLogIdKey)) {
    out = out.WithValue(std::string(kLogIdKey), *id);
  }
  return out;
}

}  // namespace halvorn::infra::dlog
