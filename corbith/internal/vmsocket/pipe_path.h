// Where a named pipe lives on this platform: a Unix-domain socket.
// `\\.\pipe\NAME` is $CORBITH_PIPE_DIR/NAME (default /run/corbith/pipes); a
// path that starts with "/" is used as it is.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corbith::internal::vmsocket {

// The socket path of a pipe path; other forms, and names that would leave
// the pipe folder, are refused.
base::Result<std::string> PipeSocketPath(std::string_view pipe_path);

}  // namespace corbith::internal::vmsocket
