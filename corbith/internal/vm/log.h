// The one logger of the VM package, shared by its files.
#pragma once

#include "corbith/internal/logger/logger.h"

namespace corbith::internal::vm {

inline const logger::Logger kLog{"VirtualMachine"};

}  // namespace corbith::internal::vm
