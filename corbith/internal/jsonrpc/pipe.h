// The control pipe. On this platform a named pipe is a Unix-domain stream
// socket: `\\.\pipe\NAME` lives at $CORBITH_PIPE_DIR/NAME (default
// /run/corbith/pipes) and a path that starts with "/" is used as it is. The
// socket file has mode 0600 and only peers running as root or as this
// process's user are served.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "corbith/internal/logger/logger.h"

namespace corbith::internal::jsonrpc {

// One connected client. Read and WriteAll are called by one thread; Close
// may come from any thread and wakes a blocked Read or WriteAll.
class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  // Some bytes into `buf`; 0 at the end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
  // All of `data`, repeating partial writes.
  virtual base::Status WriteAll(std::string_view data) = 0;
  virtual void Close() = 0;
};

class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // The next client; an error once the listener is closed.
  virtual base::Result<std::unique_ptr<PipeConnection>> Accept() = 0;
  // Wakes a blocked Accept and stops listening; may come from any thread.
  virtual void Close() = 0;
};

// The socket path of a pipe path.
base::Result<std::string> PipeSocketPath(std::string_view pipe_path);

class UnixSocketPipeListener final : public PipeListener {
 public:
  // Listens at the pipe's socket path. A live listener there means the pipe
  // is in use (an error); a stale socket file is replaced. Peers whose uid is
  // not in `allowed_uids` are refused with a log line.
  static base::Result<std::unique_ptr<UnixSocketPipeListener>> Listen(
      std::string_view pipe_path, std::vector<uid_t> allowed_uids);
  ~UnixSocketPipeListener() override;

  base::Result<std::unique_ptr<PipeConnection>> Accept() override;
  void Close() override;
  const std::string& socket_path() const { return socket_path_; }

 private:
  UnixSocketPipeListener() = default;

  int fd_ = -1;
  int lock_fd_ = -1;  // held while listening: one server per path
  std::string socket_path_;
  dev_t dev_ = 0;  // the socket file we made, to remove only that one
  ino_t ino_ = 0;
  std::vector<uid_t> allowed_uids_;
  std::atomic<bool> closed_{false};
  logger::Logger log_{"JSONRPCServer"};
};

// The text form of the process user's security identifier:
// CORBITH_USER_SID when set, else S-1-5-21-0-0-0-<uid>.
base::Result<std::string> currentUserSID();
// Elevated means running as root.
bool currentProcessIsElevated();

}  // namespace corbith::internal::jsonrpc
