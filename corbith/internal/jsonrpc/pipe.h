// The control pipe. On this platform a named pipe is a Unix-domain stream
// socket: `\\.\pipe\NAME` lives at $CORBITH_PIPE_DIR/NAME (default
// /run/corbith/pipes) and a path that starts with "/" is used as it is. The
// socket file has mode 0600 and only peers running as root or as this
// process's user are served.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/line_conn.h"
#include "base/net/socket.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/vmsocket/pipe_path.h"

namespace corbith::internal::jsonrpc {

// One connected client, read and written as lines.
using PipeConnection = base::net::LineConn;

class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // The next client; an error once the listener is closed.
  virtual base::Result<std::unique_ptr<PipeConnection>> Accept() = 0;
  // Wakes a blocked Accept and stops listening; may come from any thread.
  virtual void Close() = 0;
};

using vmsocket::PipeSocketPath;

class UnixSocketPipeListener final : public PipeListener {
 public:
  // Listens at the pipe's socket path (see base::net::Listener::Unix: one
  // server per path, stale sockets replaced). Peers whose uid is not in
  // `allowed_uids` are refused with a log line; the others are read with
  // `lines`.
  static base::Result<std::unique_ptr<UnixSocketPipeListener>> Listen(
      std::string_view pipe_path, std::vector<uid_t> allowed_uids,
      base::net::LineOptions lines);

  base::Result<std::unique_ptr<PipeConnection>> Accept() override;
  void Close() override;
  const std::string& socket_path() const { return socket_path_; }

 private:
  UnixSocketPipeListener() = default;

  std::unique_ptr<base::net::Listener> listener_;
  std::string socket_path_;
  std::vector<uid_t> allowed_uids_;
  base::net::LineOptions lines_;
  logger::Logger log_{"JSONRPCServer"};
};

// The text form of the process user's security identifier:
// CORBITH_USER_SID when set, else S-1-5-21-0-0-0-<uid>.
base::Result<std::string> currentUserSID();
// Elevated means running as root.
bool currentProcessIsElevated();

}  // namespace corbith::internal::jsonrpc
