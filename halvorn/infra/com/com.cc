/*
 * Builds the shared internal error with its kind's name as message.
 */
#include "halvorn/infra/com/com.h"

namespace halvorn::infra::com {

base::Error ErrInternal() {
  return base::Error(std::string(kInternal.name), &kInternal);
}

}  // namespace halvorn::infra::com
