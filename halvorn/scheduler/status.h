// Small helper for results whose value a caller does not need.
#pragma once

#include "base/error.h"

namespace halvorn::scheduler {

// The outcome of `r` without its value.
template <typename T>
base::Status AsStatus(const base::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace halvorn::scheduler
