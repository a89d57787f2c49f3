#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

namespace {
Error ErrnoError(std::string_view what, const std::filesystem::path& p) {
  return PathError(what, p, errno);
}
}  // namespace

Error PathError(std::string_view op, const std::filesystem::path& path,
                int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)),
               err == ENOENT ? &kNotFound : &kIo);
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       unsigned mode) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return Fail(fmt::format("create directory {}: {}",
                              path.parent_path().string(), ec.message()),
                  &kIo);
    }
  }
  // Replacing a file keeps its permissions (a 0600 secret stays 0600).
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open", tmp));
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = ErrnoError("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(std::move(err));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error err = ErrnoError("sync", tmp);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = ErrnoError("rename", tmp);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  }
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = ErrnoError("read", path);
      ::close(fd);
      return Fail(std::move(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace base
