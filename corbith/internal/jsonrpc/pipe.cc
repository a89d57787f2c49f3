#include "corbith/internal/jsonrpc/pipe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/strings.h"

namespace corbith::internal::jsonrpc {

namespace fs = std::filesystem;

namespace {

base::Error Errno(std::string_view what, int err = errno) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)),
                     &base::kIo);
}

class UnixSocketConnection final : public PipeConnection {
 public:
  explicit UnixSocketConnection(int fd) : fd_(fd) {}
  ~UnixSocketConnection() override { ::close(fd_); }

  base::Result<size_t> Read(char* buf, size_t size) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n >= 0) return size_t(n);
      if (errno == EINTR) continue;
      return base::Fail(Errno("read"));
    }
  }

  base::Status WriteAll(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(Errno("write"));
      }
      data.remove_prefix(size_t(n));
    }
    return base::Ok();
  }

  // Shutting down (not closing) keeps the descriptor valid for the thread
  // that may be blocked on it; the destructor closes it.
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

bool Fill(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// True when something accepts connections at `path`.
bool Live(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return live;
}

}  // namespace

base::Result<std::string> PipeSocketPath(std::string_view pipe_path) {
  if (!pipe_path.empty() && pipe_path.front() == '/') {
    return std::string(pipe_path);
  }
  constexpr std::string_view kPrefix = R"(\\.\pipe\)";
  if (pipe_path.size() > kPrefix.size() &&
      base::EqualFold(pipe_path.substr(0, kPrefix.size()), kPrefix)) {
    std::string_view name = pipe_path.substr(kPrefix.size());
    if (name.find('/') == std::string_view::npos && name != "." &&
        name != "..") {
      const char* dir = std::getenv("CORBITH_PIPE_DIR");
      std::string base_dir = dir && *dir ? dir : "/run/corbith/pipes";
      return (fs::path(base_dir) / std::string(name)).string();
    }
  }
  return base::Fail("invalid pipe path " + base::QuoteText(pipe_path),
                    &base::kInvalidArgument);
}

base::Result<std::unique_ptr<UnixSocketPipeListener>>
UnixSocketPipeListener::Listen(std::string_view pipe_path,
                               std::vector<uid_t> allowed_uids) {
  TRY(std::string path, PipeSocketPath(pipe_path));
  sockaddr_un addr;
  if (!Fill(addr, path)) {
    return base::Fail("pipe path too long for a socket: " + path);
  }
  std::unique_ptr<UnixSocketPipeListener> l(new UnixSocketPipeListener());
  l->socket_path_ = path;
  l->allowed_uids_ = std::move(allowed_uids);

  std::error_code ec;
  fs::path folder = fs::path(path).parent_path();
  if (!folder.empty() && !fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return base::Failf("create {}: {}", folder.string(), ec.message());
    ::chmod(folder.c_str(), 0700);
  }

  // Two managers starting at once must not both take the path: whoever
  // holds the lock decides whether the socket there is stale.
  std::string lock_path = path + ".lock";
  l->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (l->lock_fd_ < 0) return base::Fail(Errno("open " + lock_path));
  if (::flock(l->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    return base::Failf("pipe {} is in use by another server", path);
  }

  l->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd_ < 0) return base::Fail(Errno("socket"));
  auto bind = [&] {
    return ::bind(l->fd_, reinterpret_cast<const sockaddr*>(&addr),
                  sizeof addr) == 0;
  };
  if (!bind()) {
    if (errno != EADDRINUSE) return base::Fail(Errno("bind " + path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      return base::Failf("{} exists and is not a socket", path);
    }
    if (Live(addr))
      return base::Failf("pipe {} is in use by another server", path);
    ::unlink(path.c_str());
    if (!bind()) return base::Fail(Errno("bind " + path));
  }
  // No one can connect before listen(), so the mode is set in time.
  if (::chmod(path.c_str(), 0600) != 0)
    return base::Fail(Errno("chmod " + path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    l->dev_ = st.st_dev;
    l->ino_ = st.st_ino;
  }
  if (::listen(l->fd_, SOMAXCONN) != 0) return base::Fail(Errno("listen"));
  return l;
}

UnixSocketPipeListener::~UnixSocketPipeListener() {
  Close();
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

base::Result<std::unique_ptr<PipeConnection>> UnixSocketPipeListener::Accept() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Errno("accept"));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      log_.Warn("Refused client: cannot read its credentials: {}",
                std::strerror(errno));
      ::close(fd);
      continue;
    }
    if (std::find(allowed_uids_.begin(), allowed_uids_.end(), cred.uid) ==
        allowed_uids_.end()) {
      log_.Warn("Refused client with uid {} (pid {})", cred.uid, cred.pid);
      ::close(fd);
      continue;
    }
    return std::make_unique<UnixSocketConnection>(fd);
  }
}

void UnixSocketPipeListener::Close() {
  if (closed_.exchange(true)) return;
  // Wakes accept() in another thread; the descriptor stays valid until the
  // destructor.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  // Remove the socket file only while it is still the one we made.
  struct stat st {};
  if (dev_ != 0 && ::lstat(socket_path_.c_str(), &st) == 0 &&
      st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(socket_path_.c_str());
  }
}

base::Result<std::string> currentUserSID() {
  if (const char* sid = std::getenv("CORBITH_USER_SID"); sid && *sid) {
    return std::string(sid);
  }
  return fmt::format("S-1-5-21-0-0-0-{}", ::geteuid());
}

bool currentProcessIsElevated() { return ::geteuid() == 0; }

}  // namespace corbith::internal::jsonrpc
