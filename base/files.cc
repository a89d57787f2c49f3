#include "base/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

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

Result<AtomicFile> AtomicFile::Create(const std::filesystem::path& path,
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
  for (int attempt = 0;; ++attempt) {
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != sizeof r) {
      r = static_cast<uint64_t>(::getpid()) << 32 |
          static_cast<uint64_t>(attempt);
    }
    std::filesystem::path tmp = path;
    tmp += fmt::format(".{:016x}.tmp", r);
    int fd = ::open(tmp.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      ::fchmod(fd, mode);  // the umask does not narrow a kept mode
      return AtomicFile(path, std::move(tmp), fd);
    }
    if (errno != EEXIST || attempt == 8) return Fail(ErrnoError("open", tmp));
  }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::exchange(other.fd_, -1)) {}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::Discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
}

Status AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return Fail("write " + tmp_.string() + ": file closed", &kIo);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = ErrnoError("write", tmp_);
      Discard();
      return Fail(std::move(err));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Status AtomicFile::Commit() {
  if (fd_ < 0) return Fail("commit " + tmp_.string() + ": file closed", &kIo);
  if (::fsync(fd_) != 0) {
    Error err = ErrnoError("sync", tmp_);
    Discard();
    return Fail(std::move(err));
  }
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    Error err = ErrnoError("close", tmp_);
    ::unlink(tmp_.c_str());
    return Fail(std::move(err));
  }
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    Error err = ErrnoError("rename", tmp_);
    ::unlink(tmp_.c_str());
    return Fail(std::move(err));
  }
  // The rename itself must survive a crash too.
  std::filesystem::path dir =
      path_.has_parent_path() ? path_.parent_path() : ".";
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       unsigned mode) {
  TRY(AtomicFile file, AtomicFile::Create(path, mode));
  TRY_STATUS(file.Write(data));
  return file.Commit();
}

bool RealPathBelow(const std::filesystem::path& path,
                   const std::filesystem::path& root) {
  std::error_code ec1, ec2;
  std::filesystem::path real = std::filesystem::weakly_canonical(path, ec1);
  std::filesystem::path real_root =
      std::filesystem::weakly_canonical(root, ec2);
  if (ec1 || ec2) return false;
  std::string r = real_root.string();
  if (!r.ends_with('/')) r += '/';
  return real.string().starts_with(r) && real.string().size() > r.size();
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
