// Error values shared across Halvorn's packages.
#pragma once

#include "base/error.h"

namespace halvorn::infra::com {

// The generic internal failure; its text is what the interface shows.
inline constexpr base::ErrorKind kInternal{"内部错误"};
base::Error ErrInternal();

}  // namespace halvorn::infra::com
