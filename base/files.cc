/*
 * Puts whole files in place through a locked temporary and a rename, makes scratch folders and
 * files, and sweeps up what dead processes left of either. An flock is the shared sign of life:
 * the kernel drops it when a process is killed, so what it left behind is unlocked. Makers create
 * an entry, lock it, then check that the name still leads to it, because a sweep may come in
 * between. Sweepers try the lock without waiting, make the same check, and delete while holding
 * it. Scratch works relative to a descriptor of its parent folder, AtomicFile through paths.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_lock.h"

namespace base {

namespace {
// Reads errno on entry, so it has to come before a cleanup call such as close or unlink that may
// set errno again.
Error ErrnoError(std::string_view what, const std::filesystem::path& p) {
  return PathError(what, p, errno);
}

// Whether the open file `fd` is still the one at `path`.
bool StillAt(int fd, const std::filesystem::path& path) {
  // Device and inode together identify a file. lstat does not follow a link at the path, so a link
  // does not match even when it leads to the same file.
  struct stat by_fd {};
  struct stat by_path {};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_path) == 0 &&
         by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

// The folder at `dir` itself, never a link to one: scratch made or swept
// through a link would land in, or empty, whatever folder it points to.
Result<Fd> openOwnDir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return fd;
  // Saved because the lstat below may overwrite errno, and the final error has to tell why the
  // open failed.
  const int err = errno;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Fail(
        fmt::format("{} is a symbolic link, not a folder", dir.string()),
        &kInvalidArgument);
  }
  return Fail(PathError("open", dir, err));
}

// The names in the folder open at `dirfd`, "." and ".." left out.
std::vector<std::string> namesAt(int dirfd) {
  std::vector<std::string> out;
  // Opening "." gives a separate open with its own read position, so the listing starts at the
  // first entry and closedir leaves the caller's dirfd open.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // An unreadable folder looks like an empty one here; removeAllAt still notices, since its final
  // rmdir fails when something is left inside.
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// Removes `name` of the folder open at `dirfd` with everything in it; links
// are removed, never followed.
bool removeAllAt(int dirfd, const std::string& name) {
  // Unlinking as a plain file comes first: it removes files and links, and Linux answers EISDIR
  // for a folder, which leads to the descent below. A name already gone counts as removed.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR) return false;
  Fd fd(::openat(dirfd, name.c_str(),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  bool ok = true;
  for (const std::string& n : namesAt(fd.get())) {
    // The call stands before `&& ok` so that the remaining entries are still removed after one
    // fails. Each level of nesting keeps a descriptor open during the descent.
    ok = removeAllAt(fd.get(), n) && ok;
  }
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

// Waits for the lock and retries when a signal interrupts. Returns 0, or -1 with errno set.
// Callers lock entries they have just made, where the holder to expect is a sweep, so they must
// check afterwards that the name still exists.
int LockExclusive(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  return r;
}

constexpr std::string_view kTempSuffix = ".tmp";
// Has to match the {:016x} in AtomicFile::Create, which prints a 64-bit number as 16 digits;
// otherwise sweeps no longer recognise the temporaries.
constexpr size_t kTempRandomDigits = 16;

}  // namespace

// The length check comes first and keeps the index and substr below in range. For "state.json" (10
// characters) a match has 10 + 1 + 16 + 4 = 31.
bool IsTemporaryOf(std::string_view candidate, std::string_view name) {
  if (candidate.size() !=
          name.size() + 1 + kTempRandomDigits + kTempSuffix.size() ||
      !candidate.starts_with(name) || candidate[name.size()] != '.' ||
      !candidate.ends_with(kTempSuffix)) {
    return false;
  }
  for (char c : candidate.substr(name.size() + 1, kTempRandomDigits)) {
    // Upper-case digits are refused, since Create prints lower case.
    if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

Error PathError(std::string_view op, const std::filesystem::path& path,
                int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)),
               err == ENOENT ? &kNotFound : &kIo);
}

// Tries at most nine names (attempts 0 to 8), moving on when a name is taken or a sweep removed
// the file before it was locked. The returned object owns the descriptor and with it the lock.
Result<AtomicFile> AtomicFile::Create(const std::filesystem::path& path,
                                      unsigned mode, ExistingMode existing) {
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
  struct stat st {};
  // Keeps the permission, set-id and sticky bits. When stat fails, as for a new file, `mode` stays
  // as given.
  if (existing == ExistingMode::kKeep && ::stat(path.c_str(), &st) == 0)
    mode = st.st_mode & 07777;
  for (int attempt = 0;; ++attempt) {
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != sizeof r) {
      // Without random bytes the process id and attempt make the name, so a retry still gets a new
      // one: process 5 at attempt 2 gives 0000000500000002.
      r = static_cast<uint64_t>(::getpid()) << 32 |
          static_cast<uint64_t>(attempt);
    }
    // In the target's own folder, so that the rename in Commit stays within one file system.
    std::filesystem::path tmp = path;
    tmp += fmt::format(".{:016x}.tmp", r);
    int fd = ::open(tmp.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // Locked until it is renamed or removed, so RemoveStaleTemporaries
      // tells it from one left by a writer that died. Should that have
      // removed it in the moment before the lock, a new name is taken.
      if (LockExclusive(fd) != 0) {
        Error err = ErrnoError("lock", tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return Fail(std::move(err));
      }
      if (!StillAt(fd, tmp)) {
        ::close(fd);
        if (attempt == 8) return Fail(ErrnoError("open", tmp));
        continue;
      }
      ::fchmod(fd, mode);  // the umask does not narrow a kept mode
      return AtomicFile(path, std::move(tmp), fd);
    }
    if (errno != EEXIST || attempt == 8) return Fail(ErrnoError("open", tmp));
  }
}

// The -1 left in `other` makes its Discard do nothing; otherwise its destructor would unlink the
// temporary that now belongs here.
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
  Status written = WriteAll(fd_, data.data(), data.size(), tmp_);
  // A partly written file cannot be committed later: Discard sets fd_ to -1, and Write and Commit
  // then answer "file closed".
  if (!written) Discard();
  return written;
}

Status AtomicFile::Commit() {
  if (fd_ < 0) return Fail("commit " + tmp_.string() + ": file closed", &kIo);
  // The data goes to disk before the rename; otherwise a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd_) != 0) {
    Error err = ErrnoError("sync", tmp_);
    Discard();
    return Fail(std::move(err));
  }
  // Renamed while still open, so its lock covers it until it has its name.
  int fd = std::exchange(fd_, -1);
  // With fd_ already -1 the destructor no longer cleans up, so a failed rename has to unlink and
  // close by itself.
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    Error err = ErrnoError("rename", tmp_);
    ::unlink(tmp_.c_str());
    ::close(fd);
    return Fail(std::move(err));
  }
  // The data is on disk already; a failed close is still reported.
  if (::close(fd) != 0) return Fail(ErrnoError("close", path_));
  // The rename itself must survive a crash too.
  std::filesystem::path dir =
      path_.has_parent_path() ? path_.parent_path() : ".";
  // The file already has its name by now, so a folder that cannot be opened or synced does not
  // fail the commit.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The temporary stays beside the path given to Create, so a target on another file system fails at
// the rename. Parent folders of the new path are not created, and the mode chosen in Create stays.
Status AtomicFile::CommitAs(const std::filesystem::path& path) {
  path_ = path;
  return Commit();
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       unsigned mode, AtomicFile::ExistingMode existing) {
  TRY(AtomicFile file, AtomicFile::Create(path, mode, existing));
  TRY_STATUS(file.Write(data));
  return file.Commit();
}

size_t RemoveStaleTemporaries(const std::filesystem::path& path) {
  const std::filesystem::path dir =
      path.has_parent_path() ? path.parent_path() : ".";
  const std::string name = path.filename().string();
  // Collected first and removed afterwards, so these unlinks do not change the folder under the
  // iterator.
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // A missing folder sets `ec`, which ends the loop at once, and the result is 0.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (IsTemporaryOf(it->path().filename().string(), name)) {
      found.push_back(it->path());
    }
  }
  size_t removed = 0;
  for (const auto& tmp : found) {
    // O_NONBLOCK keeps a FIFO with a fitting name from hanging the open; O_NOFOLLOW makes a link
    // fail here, so it stays.
    int fd =
        ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // The lock can also be free because the writer committed between the open and the flock;
    // StillAt then finds the temporary name gone and nothing is counted.
    struct stat st {};
    // A writer that lives holds its lock; one that died left it free.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && StillAt(fd, tmp) &&
        ::unlink(tmp.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

namespace {

// "<prefix><6 random letters or digits><suffix>", as mkdtemp names them.
std::string scratchName(std::string_view prefix, std::string_view suffix) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[6] = {};
  if (::getrandom(r, sizeof r, 0) != sizeof r) {
    const uint64_t t =
        static_cast<uint64_t>(::getpid()) ^ static_cast<uint64_t>(::clock());
    std::memcpy(r, &t, sizeof r);
  }
  std::string name(prefix);
  // The remainder by 62 picks the letter: byte 27 gives 'b', byte 62 wraps round to 'A'.
  for (unsigned char c : r) name += kLetters[c % kLetters.size()];
  name += suffix;
  return name;
}

// Whether `name` in the folder open at `dirfd` is still the open file `fd`.
bool StillAtIn(int fd, int dirfd, const std::string& name) {
  struct stat by_fd {};
  struct stat by_name {};
  return ::fstat(fd, &by_fd) == 0 &&
         ::fstatat(dirfd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

// The highest attempt number, counted from 0: MakeDir and MakeFile try at most 17 names.
constexpr int kScratchAttempts = 16;

}  // namespace

// `parent` comes by reference and is moved from only on success, so after a nullopt the caller
// still has it for its next attempt.
Result<std::optional<Scratch>> Scratch::Lock(const std::filesystem::path& dir,
                                             Fd& parent, std::string name,
                                             Fd fd, bool dir_kind) {
  if (LockExclusive(fd.get()) != 0) {
    Error err = ErrnoError("lock", dir / name);
    removeAllAt(parent.get(), name);
    return Fail(std::move(err));
  }
  if (!StillAtIn(fd.get(), parent.get(), name)) {
    return std::optional<Scratch>();
  }
  std::string path = (dir / name).string();
  return std::optional<Scratch>(Scratch(std::move(path), std::move(name),
                                        std::move(parent), std::move(fd),
                                        dir_kind));
}

Result<Scratch> Scratch::MakeDir(const std::filesystem::path& dir,
                                 std::string_view prefix) {
  TRY(Fd parent, openOwnDir(dir));
  for (int attempt = 0;; ++attempt) {
    std::string name = scratchName(prefix, "");
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST && attempt < kScratchAttempts) continue;
      return Fail(ErrnoError("mkdir", dir / name));
    }
    // The lock needs a descriptor, so the new folder is opened first; Lock then notices a sweep
    // that came between this open and the lock.
    Fd fd(::openat(parent.get(), name.c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      Error err = ErrnoError("open", dir / name);
      ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
      return Fail(std::move(err));
    }
    TRY(auto made, Lock(dir, parent, std::move(name), std::move(fd), true));
    if (made) return std::move(*made);
    if (attempt == kScratchAttempts) return Fail(ErrnoError("mkdir", dir));
  }
}

Result<Scratch> Scratch::MakeFile(const std::filesystem::path& dir,
                                  std::string_view prefix,
                                  std::string_view suffix) {
  TRY(Fd parent, openOwnDir(dir));
  for (int attempt = 0;; ++attempt) {
    std::string name = scratchName(prefix, suffix);
    Fd fd(::openat(parent.get(), name.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      // O_EXCL refuses a name that exists, even as a link, so a clash leads to a new name and not
      // to someone else's file.
      if (errno == EEXIST && attempt < kScratchAttempts) continue;
      return Fail(ErrnoError("open", dir / name));
    }
    TRY(auto made, Lock(dir, parent, std::move(name), std::move(fd), false));
    if (made) return std::move(*made);
    if (attempt == kScratchAttempts) return Fail(ErrnoError("open", dir));
  }
}

Scratch::Scratch(std::string path, std::string name, Fd parent, Fd fd, bool dir)
    : path_(std::move(path)),
      name_(std::move(name)),
      parent_(std::move(parent)),
      fd_(std::move(fd)),
      dir_(dir) {}

// "self" is whichever process resolves the path: another process given this string would look
// among its own descriptors.
std::string Scratch::fd_path() const {
  return fmt::format("/proc/self/fd/{}", fd_.get());
}

void Scratch::Remove() {
  // An empty path_ marks a Scratch moved from or already removed, so the destructor may come here
  // again.
  if (path_.empty()) return;
  // Removed while still locked, so no sweep ever meets it half gone.
  if (dir_) {
    removeAllAt(parent_.get(), name_);
  } else {
    ::unlinkat(parent_.get(), name_.c_str(), 0);
  }
  fd_.Reset();
  parent_.Reset();
  path_.clear();
}

size_t RemoveStaleScratch(const std::filesystem::path& dir,
                          std::string_view prefix) {
  // Everything relative to the folder itself: a link in its place is not
  // swept through.
  auto own = openOwnDir(dir);
  if (!own) return 0;
  const int dirfd = own->get();
  size_t removed = 0;
  for (const std::string& name : namesAt(dirfd)) {
    if (!name.starts_with(prefix)) continue;
    // A link fails to open here and stays, even when its name has the prefix.
    Fd fd(::openat(dirfd, name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Looked up again once the lock is held: by then the name may be gone or belong to a newer
    // entry, which must not be removed.
    struct stat now {};
    // A holder that lives keeps its lock; one that died left it free.
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 &&
        (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) &&
        ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
        removeAllAt(dirfd, name)) {
      ++removed;
    }
  }
  return removed;
}

// Does not wait for the holder. The lock belongs to this one open of the folder, so a second call
// in the same process is refused too while the first descriptor is open.
Result<Fd> LockDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return Fail(
        fmt::format("create directory {}: {}", dir.string(), ec.message()),
        &kIo);
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open", dir));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Fail(fmt::format("{} is in use by another process", dir.string()),
                  &kLockedByOther);
    }
    return Fail(ErrnoError("lock", dir));
  }
  return fd;
}

bool RealPathBelow(const std::filesystem::path& path,
                   const std::filesystem::path& root) {
  std::error_code ec1, ec2;
  std::filesystem::path real = std::filesystem::weakly_canonical(path, ec1);
  std::filesystem::path real_root =
      std::filesystem::weakly_canonical(root, ec2);
  if (ec1 || ec2) return false;
  std::string r = real_root.string();
  // The slash makes the prefix end at a whole component: below "/a/b" the path "/a/b/c" passes and
  // "/a/bc" does not. A root of "/" already ends with one.
  if (!r.ends_with('/')) r += '/';
  return real.string().starts_with(r) && real.string().size() > r.size();
}

// A short write moves on by what was taken: of 10 bytes with 4 written, the next call gets the
// last 6. With `n` 0 nothing is written.
Status WriteAll(int fd, const void* data, size_t n,
                const std::filesystem::path& path) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<size_t> ReadSome(int fd, void* data, size_t n,
                        const std::filesystem::path& path) {
  for (;;) {
    ssize_t r = ::read(fd, data, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(PathError("read", path, errno));
  }
}

Status AppendFile(const std::filesystem::path& path, std::string_view data,
                  unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
               static_cast<mode_t>(mode)));
  if (!fd.valid()) return Fail(ErrnoError("open", path));
  return WriteAll(fd.get(), data.data(), data.size(), path);
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open", path));
  std::string out;
  char buf[65536];
  while (true) {
    // Reads until a count of 0 without asking for the size first, so a file that grows meanwhile
    // is read on to its end.
    TRY(size_t n, ReadSome(fd.get(), buf, sizeof buf, path));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

}  // namespace base
