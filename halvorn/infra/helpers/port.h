// Whether the web server's port is free, checked before it starts.
#pragma once

namespace halvorn::infra::helpers {

// Tries to listen on 127.0.0.1:port and closes again at once. Only a
// snapshot: the port may be taken between this check and its use.
bool IsPortAvailable(int port);

}  // namespace halvorn::infra::helpers
