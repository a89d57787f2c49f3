/*
 * Serves the control pipe over a Unix-domain socket and reports the identity of the process user.
 * Listen prepares the folder and socket, Accept then hands out clients whose uid is allowed, and
 * Close ends the listening.
 */
#include "corbith/internal/jsonrpc/pipe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace corbith::internal::jsonrpc {

namespace fs = std::filesystem;

base::Result<std::unique_ptr<UnixSocketPipeListener>>
UnixSocketPipeListener::Listen(std::string_view pipe_path,
                               std::vector<uid_t> allowed_uids,
                               base::net::LineOptions lines) {
  TRY(std::string path, PipeSocketPath(pipe_path));
  std::error_code ec;
  fs::path folder = fs::path(path).parent_path();
  // Only a folder made here gets mode 0700; one that already exists keeps its own.
  if (!folder.empty() && !fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return base::Failf("create {}: {}", folder.string(), ec.message());
    ::chmod(folder.c_str(), 0700);
  }
  std::unique_ptr<UnixSocketPipeListener> l(new UnixSocketPipeListener());
  TRY(l->listener_, base::net::Listener::Unix(path));
  l->listener_->SetShortageLog([log = l->log_](std::string_view err) {
    log.Warn(
        "Failed to accept connection: {}; accepting again once resources are "
        "released",
        err);
  });
  l->socket_path_ = std::move(path);
  l->allowed_uids_ = std::move(allowed_uids);
  l->lines_ = lines;
  return l;
}

base::Result<std::unique_ptr<PipeConnection>> UnixSocketPipeListener::Accept() {
  // Refused peers are skipped inside the loop, not returned as errors, because the server's accept
  // loop counts errors towards its pause. A failed accept does leave through TRY.
  for (;;) {
    TRY(base::Fd fd, listener_->Accept());
    auto peer = base::net::PeerCredentialsOf(fd);
    if (!peer) {
      log_.Warn("Refused client: {}", peer.error().message());
      continue;
    }
    if (std::find(allowed_uids_.begin(), allowed_uids_.end(), peer->uid) ==
        allowed_uids_.end()) {
      log_.Warn("Refused client with uid {} (pid {})", peer->uid, peer->pid);
      continue;
    }
    return std::make_unique<PipeConnection>(std::move(fd), lines_);
  }
}

// The listener object is kept, since another thread may still be inside its Accept.
void UnixSocketPipeListener::Close() { listener_->Close(); }

base::Result<std::string> currentUserSID() {
  // An empty variable counts as unset; uid 1000 then gives S-1-5-21-0-0-0-1000.
  if (const char* sid = std::getenv("CORBITH_USER_SID"); sid && *sid) {
    return std::string(sid);
  }
  return fmt::format("S-1-5-21-0-0-0-{}", ::geteuid());
}

bool currentProcessIsElevated() { return ::geteuid() == 0; }

}  // namespace corbith::internal::jsonrpc
