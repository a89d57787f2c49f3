// The one logger of the disk package, shared by its files.
#pragma once

#include "corbith/internal/logger/logger.h"

namespace corbith::internal::disk {

inline const logger::Logger kLog{"disk"};

}  // namespace corbith::internal::disk
