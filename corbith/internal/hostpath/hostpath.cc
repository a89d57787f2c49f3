/*
 * Turns host paths into canonical form, opens them beneath a share's folder and maps failures to
 * errors that carry an errno. A path is first matched against the root as text, then walked by the
 * kernel with openat2 from a descriptor of that root, and for verification the opened object's
 * location is read back from /proc and matched again. The text matches are byte-exact, so callers
 * must pass a root already in the form NormalizeHostPath returns. Escapes have their own error
 * kind, which VerifyUnderShare uses to restate them with the share's tag.
 */
#include "corbith/internal/hostpath/hostpath.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/path.h"
#include "base/strings.h"

namespace corbith::internal::hostpath {
namespace {

// The result is only the access part of the open flags; SafeOpenNoFollow adds the rest. A value
// outside the enum falls through to O_PATH, which grants no data access.
int accessFlags(Access access) {
  switch (access) {
    case Access::kNone:
      return O_PATH;
    case Access::kRead:
      return O_RDONLY;
    case Access::kWrite:
      return O_WRONLY;
    case Access::kReadWrite:
      return O_RDWR;
  }
  return O_PATH;
}

// The object's real location for an escape message, opened as itself
// (O_PATH touches no data); the asked path when even that fails.
std::string realLocation(std::string_view path) {
  base::Fd fd(
      ::open(std::string(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::string(path);
  auto final = GetFinalPath(fd.get());
  return final ? *final : std::string(path);
}

base::Error escapeError(std::string_view path, std::string_view tag,
                        std::string_view real) {
  // The EACCES detail lets HostErrnoOf give an errno for an escape too, though no host call
  // returned that value.
  return base::Error(
      fmt::format("path {} escapes share {} (real: {})", base::QuoteText(path),
                  base::QuoteText(tag), base::QuoteText(real)),
      &kEscape, std::make_shared<HostErrno>(EACCES));
}

}  // namespace

// Only ENOENT gets the not-found kind. ENOTDIR is filed under kIo, so code that asks for a missing
// path should use IsNotExist, which reads the errno and accepts both.
base::Error HostError(std::string_view op, std::string_view path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)),
                     err == ENOENT ? &base::kNotFound : &base::kIo,
                     std::make_shared<HostErrno>(err));
}

int HostErrnoOf(const base::Error& err) {
  const auto* d = err.As<HostErrno>();
  return d == nullptr ? 0 : d->err;
}

bool IsNotExist(const base::Error& err) {
  int e = HostErrnoOf(err);
  return e == ENOENT || e == ENOTDIR;
}

base::Result<std::string> NormalizeHostPath(std::string_view path) {
  if (path.empty()) return base::Fail("empty path");
  // c_str() would end at the NUL, and the host would then resolve a shorter path than the one
  // given.
  if (path.find('\0') != std::string_view::npos) {
    return base::Fail("path holds a NUL character");
  }
  std::string abs(path);
  if (abs.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
      return base::Fail(HostError("getcwd", ".", errno));
    }
    abs = std::string(cwd) + "/" + abs;
  }
  std::string cleaned = base::CleanPath(abs);
  // With a null buffer realpath allocates the result, hence the free deleter. It fails when a
  // component is missing, and the cleaned text is then used with its links unresolved.
  std::unique_ptr<char, decltype(&::free)> real(
      ::realpath(cleaned.c_str(), nullptr), &::free);
  std::string out = real ? std::string(real.get()) : cleaned;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Appending "/" to the prefix makes the match end at a component: "/srv/shareX" does not start
// with "/srv/share/". The root "/" already ends in one and stays as it is, so "/etc" yields "etc".
// This compares text only; ".." and links are left to the kernel's walk in SafeOpenNoFollow.
std::optional<std::string> RelUnderPrefix(std::string_view path,
                                          std::string_view prefix) {
  if (path == prefix) return std::string();
  std::string p(prefix);
  if (p.empty() || p.back() != '/') p += '/';
  if (!path.starts_with(p)) return std::nullopt;
  return std::string(path.substr(p.size()));
}

bool PathUnderOrEqual(std::string_view path, std::string_view base) {
  return RelUnderPrefix(path, base).has_value();
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

base::Result<base::Fd> SafeOpenNoFollow(std::string_view root,
                                        std::string_view path, Access access,
                                        bool folder) {
  if (path.find('\0') != std::string_view::npos ||
      root.find('\0') != std::string_view::npos) {
    return base::Fail(HostError("open", path, EINVAL));
  }
  auto rel = RelUnderPrefix(path, root);
  if (!rel) {
    return base::Fail(escapeError(path, root, realLocation(path)));
  }
  // The root itself is opened with its links followed; the limits set in `how` apply only to the
  // walk that starts from this descriptor.
  base::Fd root_fd(
      ::open(std::string(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return base::Fail(HostError("open", root, errno));

  open_how how{};
  how.flags =
      static_cast<uint64_t>(accessFlags(access)) | O_NOFOLLOW | O_CLOEXEC;
  // openat2 refuses any other bit next to O_PATH.
  if (access != Access::kNone) how.flags |= O_NONBLOCK | O_NOCTTY;
  // RESOLVE_BENEATH refuses every absolute link, even one whose target is back inside the root.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // The root itself leaves an empty rest, which openat2 would reject as ENOENT; "." names the same
  // folder.
  std::string rel_path = rel->empty() ? "." : *rel;
  int fd;
  do {
    // EAGAIN means a rename or mount change raced with a ".." step and the kernel could not vouch
    // for the result, so the walk is repeated.
    fd = static_cast<int>(::syscall(SYS_openat2, root_fd.get(),
                                    rel_path.c_str(), &how, sizeof(how)));
  } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
  if (fd < 0) {
    int err = errno;
    // The kernel's word for a resolution that would leave the folder.
    if (err == EXDEV) {
      return base::Fail(escapeError(path, root, realLocation(path)));
    }
    return base::Fail(HostError("open", path, err));
  }
  base::Fd out(fd);
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) {
    return base::Fail(HostError("fstat", path, errno));
  }
  // `folder` permits a folder but does not demand one: a plain file passes with either value.
  if (!folder && S_ISDIR(st.st_mode)) {
    return base::Fail(HostError("open", path, EISDIR));
  }
  // Non-blocking mode was needed only for the open. Regular files and folders go back to ordinary
  // I/O, while FIFOs and devices keep the flag. O_PATH descriptors are left out because F_SETFL
  // fails on them.
  if (access != Access::kNone && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    int fl = ::fcntl(out.get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(out.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return out;
}

base::Result<std::string> GetFinalPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buf(1024);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Fail(HostError("readlink", link, errno));
    // readlink adds no terminator and cuts silently, so a count equal to the buffer size may be a
    // partial path. A 1,639-byte path fills the first 1,024 bytes and is returned whole from the
    // 2,048-byte retry.
    if (static_cast<size_t>(n) < buf.size()) {
      return std::string(buf.data(), static_cast<size_t>(n));
    }
    // Possibly cut short: read again with room to spare.
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> VerifyUnderShare(std::string_view path,
                                           std::string_view tag,
                                           std::string_view root, bool folder) {
  auto fd = SafeOpenNoFollow(root, path, Access::kNone, folder);
  if (!fd) {
    // SafeOpenNoFollow knows only the root and names it as the share, so the message is built anew
    // with the tag. Other errors pass through with their errno.
    if (fd.error().Is(kEscape)) {
      return base::Fail(escapeError(path, tag, realLocation(path)));
    }
    return base::Fail(fd.error());
  }
  TRY(std::string final, GetFinalPath(fd->get()));
  // Compares where the opened object really is, not how it was asked for, so `root` must be free
  // of links or objects inside it would fail here.
  if (!PathUnderOrEqual(final, root)) {
    return base::Fail(escapeError(path, tag, final));
  }
  return final;
}

}  // namespace corbith::internal::hostpath
