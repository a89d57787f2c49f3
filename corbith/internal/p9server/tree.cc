/*
 * Maps the 9P file tree onto host folders: the root lists the active shares, and below it each
 * file object stands for one host path inside one share. Attach makes a RootFile, its Walk leads
 * into a share as a WinFile, and further walks and creates make more of them. A WinFile keeps a
 * path, not a descriptor, until Open; operations on names or attributes open the path afresh
 * beneath the share's folder, while reads, writes and listings use the descriptor from Open or
 * Create. Failures travel as base::Error, and ErrnoFor picks the number the peer gets.
 */
#include "corbith/internal/p9server/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/fd.h"
#include "base/strings.h"
#include "corbith/internal/hostpath/hostpath.h"
#include "corbith/internal/logger/logger.h"

namespace corbith::internal::p9server {
namespace {

namespace hp = hostpath;

const logger::Logger& treeLog() {
  static const logger::Logger log("9PServer");
  return log;
}

// The synthetic root's times: when the package came up.
const std::chrono::system_clock::time_point kProcessStart =
    std::chrono::system_clock::now();

// Attach replies in session.cc start from the same three values, so both places have to change
// together.
constexpr Qid kRootQid{kQidDir, 0, 1};

// For failures decided here and not by a host call. The number is kept inside the error, where
// ErrnoFor finds it again.
std::unexpected<base::Error> refuse(int err) { return base::Fail(Errno(err)); }

// Reads errno itself, so it must come right after the failed call, before anything else can change
// it.
std::unexpected<base::Error> hostFail(std::string_view op,
                                      std::string_view path) {
  return base::Fail(hp::HostError(op, path, errno));
}

// The errno of a host call that failed for want of resources (descriptors,
// memory): a containment check that failed so says nothing about where a
// path leads, and the guest is told the real cause, not EACCES.
int shortageOf(const base::Error& err) {
  int e = hp::HostErrnoOf(err);
  return e == EMFILE || e == ENFILE || e == ENOMEM ? e : 0;
}

// EACCES for a path the containment check refused, unless the check could
// not be made at all.
std::unexpected<base::Error> refuseUnverified(const base::Error& err) {
  int e = shortageOf(err);
  return refuse(e != 0 ? e : EACCES);
}

// The errno of a name check, as a failure.
base::Status checkName(std::string_view name) {
  if (int e = validateName(name); e != 0) return refuse(e);
  return base::Ok();
}

// Both parts come from a single stat, so the type in the qid and the attributes describe the same
// object.
struct HostInfo {
  Qid qid;
  struct stat st {};
  bool folder() const { return S_ISDIR(st.st_mode); }
};

// The device goes into the upper half so that equal inode numbers on two file systems differ:
// device 2 with inode 5 gives 0x200000005. Hard links to one file share the value.
uint64_t fileIndex(const struct stat& st) {
  return static_cast<uint64_t>(st.st_ino) ^
         (static_cast<uint64_t>(st.st_dev) << 32);
}

HostInfo infoFromStat(const struct stat& st, const Share* share) {
  HostInfo info;
  info.st = st;
  // What none of the tests below matches, such as a block device, is reported as a plain file.
  uint8_t type = kQidFile;
  if (S_ISDIR(st.st_mode)) {
    type = kQidDir;
  } else if (S_ISLNK(st.st_mode)) {
    type = kQidSymlink;
  } else if (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode) ||
             S_ISCHR(st.st_mode)) {
    type = kQidAppend;
  }
  // The version is left at 0, so a change of contents does not show in the qid.
  info.qid = Qid{type, 0, mixQidPath(fileIndex(st), share)};
  return info;
}

// The QID and no-follow information of the object at `path` in `share`.
base::Result<HostInfo> qidFor(std::string_view path, const Share& share) {
  // The stat is made on the descriptor and not on the path, so it describes the very object that
  // was opened beneath the share, even if the name is replaced meanwhile.
  TRY(base::Fd fd,
      hp::SafeOpenNoFollow(share.HostPath, path, hp::Access::kNone, true));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return hostFail("fstat", path);
  return infoFromStat(st, &share);
}

// Attributes come partly from the host and partly from fixed values. The setuid, setgid and sticky
// bits are dropped, so 0104755 becomes 0100755; the link count is 2 for a folder and 1 for the
// rest; and the modification time serves for all three times.
Attr hostAttr(const struct stat& st) {
  Attr a;
  a.mode = st.st_mode & (S_IFMT | 0777);
  a.nlink = S_ISDIR(st.st_mode) ? 2 : 1;
  a.size = static_cast<uint64_t>(st.st_size);
  a.blksize = 4096;
  // Worked out from the size, rounded up to units of 512 bytes: 1000 bytes count as 2 blocks.
  a.blocks = (a.size + 511) / 512;
  a.atime_sec = a.mtime_sec = a.ctime_sec =
      static_cast<uint64_t>(st.st_mtim.tv_sec);
  a.atime_nsec = a.mtime_nsec = a.ctime_nsec =
      static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return a;
}

// The low two bits hold the access mode: 0 read, 1 write, 2 both. The value 3 is taken as read,
// which agrees with WinFile::Open, where only 1 and 2 need a writable share.
hp::Access accessOf(uint32_t flags) {
  switch (flags & 3) {
    case 1:
      return hp::Access::kWrite;
    case 2:
      return hp::Access::kReadWrite;
    default:
      return hp::Access::kRead;
  }
}

// "/a/b" gives "/a", "/a" gives "/", and a path without a slash gives ".".
std::string parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

class WinFile;

// The folder above the shares, which has no host folder of its own. Changes through it are
// refused. The list of shares is frozen by Open, so paging through a listing and walking from the
// same object agree on which shares there are.
class RootFile : public File {
 public:
  using Snapshot = std::vector<Share>;
  RootFile(std::shared_ptr<ShareRegistry> registry,
           std::shared_ptr<const Snapshot> snapshot)
      : registry_(std::move(registry)), snapshot_(std::move(snapshot)) {}

  base::Result<WalkResult> Walk(const std::vector<std::string>& names) override;
  base::Result<OpenResult> Open(uint32_t flags) override {
    if ((flags & 3) != 0) return refuse(EISDIR);
    // Opening again replaces the list, and so picks up shares added or removed since.
    snapshot_.store(std::make_shared<const Snapshot>(registry_->ListActive()));
    return OpenResult{kRootQid, 0};
  }
  base::Result<std::vector<Dirent>> Readdir(uint64_t offset,
                                            uint32_t count) override {
    auto snap = snapshot_.load();
    // No list before Open, nor after Close.
    if (!snap) return refuse(EINVAL);
    std::vector<Dirent> out;
    if (offset >= snap->size()) return out;
    // count is the request's size in bytes, used here as a generous limit on entries; dispatch
    // later cuts the list to what fits. The sum can't overflow, because offset is below the list's
    // size by now.
    uint64_t end = std::min<uint64_t>(snap->size(), offset + count);
    for (uint64_t i = offset; i < end; ++i) {
      const Share& share = (*snap)[i];
      auto info = qidFor(share.HostPath, share);
      if (!info) continue;  // a vanished folder keeps its offset slot
      // The offset in an entry is where the next listing starts, one past its own slot: with three
      // shares, the second carries 2, and a request from 2 returns the third.
      out.push_back({info->qid, i + 1, info->qid.type, share.Tag});
    }
    return out;
  }
  base::Result<GetAttrResult> GetAttr(uint64_t mask) override {
    GetAttrResult r;
    r.qid = kRootQid;
    // Every field asked for is declared valid, though only those set below have a value other than
    // the default.
    r.valid = mask;
    r.attr.mode = 040555;
    r.attr.nlink = 2;
    r.attr.blksize = 4096;
    auto since = kProcessStart.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    // The rest after whole seconds, so it stays under one second as a nanosecond field must.
    auto nsecs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    r.attr.atime_sec = r.attr.mtime_sec = r.attr.ctime_sec =
        static_cast<uint64_t>(secs.count());
    r.attr.atime_nsec = r.attr.mtime_nsec = r.attr.ctime_nsec =
        static_cast<uint64_t>(nsecs.count());
    return r;
  }
  base::Status SetAttr(uint32_t, const SetAttrValues&) override {
    return refuse(EPERM);
  }
  base::Result<StatFs> StatFS() override { return StatFs{}; }
  base::Result<size_t> ReadAt(std::span<char>, uint64_t) override {
    return refuse(EISDIR);
  }
  base::Result<size_t> WriteAt(std::span<const char>, uint64_t) override {
    return refuse(EISDIR);
  }
  base::Status FSync() override { return refuse(EISDIR); }
  base::Result<CreateResult> Create(std::string_view, uint32_t, uint32_t,
                                    uint32_t, uint32_t) override {
    return refuse(EPERM);
  }
  base::Result<Qid> Mkdir(std::string_view, uint32_t, uint32_t,
                          uint32_t) override {
    return refuse(EPERM);
  }
  base::Result<Qid> Symlink(std::string_view, std::string_view, uint32_t,
                            uint32_t) override {
    return refuse(EPERM);
  }
  base::Result<Qid> Mknod(std::string_view, uint32_t, uint32_t, uint32_t,
                          uint32_t, uint32_t) override {
    return refuse(EPERM);
  }
  base::Status Link(File*, std::string_view) override { return refuse(EPERM); }
  base::Status RenameAt(std::string_view, File*, std::string_view) override {
    return refuse(EPERM);
  }
  base::Status UnlinkAt(std::string_view, uint32_t) override {
    return refuse(EPERM);
  }
  base::Result<std::string> Readlink() override { return refuse(EINVAL); }
  // An empty value and not an error, so asking for an attribute succeeds with length 0. WinFile
  // does the same.
  base::Result<std::string> GetXattr(std::string_view) override {
    return std::string();
  }
  base::Result<std::vector<std::string>> ListXattrs() override {
    return std::vector<std::string>{};
  }
  base::Status SetXattr(std::string_view, std::string_view, uint32_t) override {
    return refuse(EOPNOTSUPP);
  }
  base::Status RemoveXattr(std::string_view) override {
    return refuse(EOPNOTSUPP);
  }
  base::Status Close() override {
    closed_.store(1);
    snapshot_.store(nullptr);
    return base::Ok();
  }

 private:
  std::shared_ptr<ShareRegistry> registry_;
  // Empty until Open. It is swapped as a whole, so a listing under way keeps the version it
  // loaded.
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  std::atomic<uint32_t> closed_{0};
};

class WinFile : public File {
 public:
  // read_now_ asks file_, not the parameter that was moved from, and this works because file_ is
  // declared before it.
  WinFile(std::shared_ptr<Share> share, std::shared_ptr<ShareRegistry> registry,
          std::string path, base::Fd file = base::Fd())
      : share_(std::move(share)),
        registry_(std::move(registry)),
        path_(std::move(path)),
        file_(std::move(file)),
        read_now_(file_.valid()) {}  // Create's new files are regular

  const Share& share() const { return *share_; }
  const std::string& path() const { return path_; }

  base::Result<WalkResult> Walk(
      const std::vector<std::string>& names) override {
    // The clone has the path but no descriptor, so it must be opened in its own right before it
    // can be read.
    if (names.empty()) {
      return WalkResult{{},
                        std::make_unique<WinFile>(share_, registry_, path_)};
    }
    if (names.size() > 1) return refuse(EINVAL);
    TRY_STATUS(checkName(names[0]));
    std::string full = hp::Join(path_, names[0]);
    // The type is not known yet, so the name is checked as a folder first and then as a file. Only
    // when both checks fail is the walk refused.
    auto as_dir =
        hp::VerifyUnderShare(full, share_->Tag, share_->HostPath, true);
    base::Result<std::string> final = as_dir;
    if (!as_dir) {
      auto as_file =
          hp::VerifyUnderShare(full, share_->Tag, share_->HostPath, false);
      if (!as_file) {
        // Both checks must say the name is missing; if only one does, the other's reason counts.
        if (hp::IsNotExist(as_dir.error()) && hp::IsNotExist(as_file.error())) {
          return refuse(ENOENT);
        }
        // refuseUnverified below sees only the second error, so a lack of descriptors or memory in
        // the first check has to be caught here.
        if (int e = shortageOf(as_dir.error()); e != 0) return refuse(e);
        treeLog().Debug("walk reject {}: dir={} file={}", base::QuoteText(full),
                        as_dir.error().message(), as_file.error().message());
        return refuseUnverified(as_file.error());
      }
      final = as_file;
    }
    auto info = qidFor(*final, *share_);
    if (!info) {
      // The object may disappear between the check and this open, which is then reported like any
      // missing name.
      if (hp::IsNotExist(info.error())) return refuse(ENOENT);
      return base::Fail(info.error());
    }
    WalkResult r;
    r.qids.push_back(info->qid);
    // Goes on with the path the check returned, not with the joined one.
    r.file = std::make_unique<WinFile>(share_, registry_, *final);
    return r;
  }

  base::Result<OpenResult> Open(uint32_t flags) override {
    // Stops before the host is asked, so a read-only share gives EROFS even for a missing file.
    if ((flags & 3) == 1 || (flags & 3) == 2) TRY_STATUS(denyIfReadOnly());
    TRY(HostInfo info, qidFor(path_, *share_));
    TRY(file_, hp::SafeOpenNoFollow(share_->HostPath, path_, accessOf(flags),
                                    info.folder()));
    // Only regular files may be read by ReadNow, whose reading of a zero or short result holds for
    // them alone.
    read_now_.store(S_ISREG(info.st.st_mode), std::memory_order_relaxed);
    return OpenResult{info.qid, 0};
  }

  base::Result<std::vector<Dirent>> Readdir(uint64_t offset,
                                            uint32_t count) override {
    // The folder is read once for the life of this object, and later calls page through that list,
    // so files added afterwards show only through a newly walked fid. The lambda takes dir_mu_
    // itself, so the lock must not be held around call_once. An error found while building is kept
    // and returned each time.
    std::call_once(dir_once_, [this] {
      std::lock_guard lock(dir_mu_);
      buildDirSnapshot();
    });
    std::lock_guard lock(dir_mu_);
    if (dir_err_) return base::Fail(*dir_err_);
    std::vector<Dirent> out;
    if (offset >= dir_snap_.size()) return out;
    uint64_t end = std::min<uint64_t>(dir_snap_.size(), offset + count);
    out.assign(dir_snap_.begin() + static_cast<ptrdiff_t>(offset),
               dir_snap_.begin() + static_cast<ptrdiff_t>(end));
    return out;
  }

  base::Result<GetAttrResult> GetAttr(uint64_t) override {
    // Looks at the path and not at file_, so it works on a fid that was never opened. The mask is
    // ignored, and kHostAttrMask states what is filled in.
    TRY(HostInfo info, qidFor(path_, *share_));
    return GetAttrResult{info.qid, kHostAttrMask, hostAttr(info.st)};
  }

  base::Status SetAttr(uint32_t valid, const SetAttrValues& values) override {
    TRY_STATUS(denyIfReadOnly());
    // Only a change of size reaches the host. Changes to mode, owner or times are accepted without
    // effect, so a chmod by the guest succeeds but alters nothing.
    if ((valid & kSetAttrSize) == 0) return base::Ok();
    // Opens its own descriptor for writing, since the fid may be unopened or open for reading
    // only.
    TRY(base::Fd fd, hp::SafeOpenNoFollow(share_->HostPath, path_,
                                          hp::Access::kWrite, false));
    if (values.size > static_cast<uint64_t>(INT64_MAX) ||
        ::ftruncate(fd.get(), static_cast<off_t>(values.size)) != 0) {
      return hostFail("truncate", path_);
    }
    return base::Ok();
  }

  base::Result<StatFs> StatFS() override {
    // Fixed figures, with half of the blocks and files free; the host's file system is not asked.
    StatFs s;
    s.blocks = 1048576;
    s.bfree = s.bavail = 524288;
    s.files = 1048576;
    s.ffree = 524288;
    return s;
  }

  base::Result<size_t> ReadAt(std::span<char> buf, uint64_t offset) override {
    if (!file_.valid()) return refuse(EINVAL);
    // off_t is signed, so a larger offset would turn negative in the cast.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return refuse(EINVAL);
    ssize_t n;
    do {
      n = ::pread(file_.get(), buf.data(), buf.size(),
                  static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return hostFail("read", path_);
    return static_cast<size_t>(n);
  }

  std::optional<size_t> ReadNow(std::span<char> buf, uint64_t offset) override {
    // Anything that speaks against an immediate read returns no value, which sends the request to
    // ReadAt, where a real error gets its number.
    if (!read_now_.load(std::memory_order_relaxed) || !file_.valid() ||
        offset > static_cast<uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    // As ReadAt's pread, which on a regular file comes back short only at
    // the end: a short read here may also mean the rest is not in memory.
    size_t got = 0;
    // Goes on after a short read until the buffer is full or the file ends. If 8192 bytes are
    // wanted and only the first 4096 are in memory, the second call fails with EAGAIN, and the
    // whole read is left to ReadAt, partial data included.
    while (got < buf.size()) {
      iovec part{buf.data() + got, buf.size() - got};
      ssize_t n = ::preadv2(file_.get(), &part, 1,
                            static_cast<off_t>(offset + got), RWF_NOWAIT);
      if (n == 0) break;
      if (n < 0) {
        // A file system that cannot read without waiting says so each time.
        if (errno == EOPNOTSUPP) read_now_.store(false);
        return std::nullopt;
      }
      got += static_cast<size_t>(n);
    }
    return got;
  }

  base::Result<size_t> WriteAt(std::span<const char> buf,
                               uint64_t offset) override {
    TRY_STATUS(denyIfReadOnly());
    if (!file_.valid()) return refuse(EINVAL);
    if (offset > static_cast<uint64_t>(INT64_MAX)) return refuse(EINVAL);
    ssize_t n;
    do {
      // One call only, apart from interruptions: a short write returns its real count, which goes
      // to the peer in Rwrite.
      n = ::pwrite(file_.get(), buf.data(), buf.size(),
                   static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return hostFail("write", path_);
    return static_cast<size_t>(n);
  }

  base::Status FSync() override {
    // Nothing was written through an unopened object, so there is nothing to flush.
    if (!file_.valid()) return base::Ok();
    if (::fsync(file_.get()) != 0) return hostFail("fsync", path_);
    return base::Ok();
  }

  base::Result<CreateResult> Create(std::string_view name, uint32_t flags,
                                    uint32_t mode, uint32_t,
                                    uint32_t) override {
    TRY_STATUS(denyIfReadOnly());
    TRY_STATUS(checkName(name));
    std::string full = hp::Join(path_, name);
    TRY(base::Fd dir, openDir());
    // Of the peer's flags only the access mode is kept. O_EXCL makes an existing name fail, and so
    // the removal further down can only concern a file this call has made.
    int os_flags = static_cast<int>(flags & 3) | O_CREAT | O_EXCL;
    // Only the owner's write bit counts: without it the file is read-only.
    mode_t perm = (mode & 0200) != 0 ? 0666 : 0444;
    // A string_view need not end in a zero byte, which the host call requires.
    std::string host_name(name);
    int fd = ::openat(dir.get(), host_name.c_str(),
                      os_flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, perm);
    if (fd < 0) {
      base::Error err = hp::HostError("open", full, errno);
      treeLog().Error(
          "Create OpenFile failed: path={} osFlags={} perm={:o} err={}",
          base::QuoteText(full), os_flags, mode, err.message());
      return base::Fail(err);
    }
    base::Fd file(fd);
    // Checked once more after the file exists, this time by its full path, because the folder may
    // have moved or been swapped in between. If the check fails, the new file is closed and
    // removed.
    auto final =
        hp::VerifyUnderShare(full, share_->Tag, share_->HostPath, false);
    if (!final) {
      file.Reset();
      (void)::unlinkat(dir.get(), host_name.c_str(), 0);
      return refuseUnverified(final.error());
    }
    TRY(HostInfo info, qidFor(*final, *share_));
    CreateResult r;
    // The descriptor moves into the new object, which is therefore open from the start; the
    // session marks the fid as opened to match.
    r.file =
        std::make_unique<WinFile>(share_, registry_, *final, std::move(file));
    r.qid = info.qid;
    return r;
  }

  base::Result<Qid> Mkdir(std::string_view name, uint32_t, uint32_t,
                          uint32_t) override {
    TRY_STATUS(denyIfReadOnly());
    TRY_STATUS(checkName(name));
    std::string full = hp::Join(path_, name);
    TRY(base::Fd dir, openDir());
    std::string host_name(name);
    // The mode sent by the peer is not used; the folder gets 0777 less the process's umask.
    if (::mkdirat(dir.get(), host_name.c_str(), 0777) != 0) {
      return hostFail("mkdir", full);
    }
    auto final =
        hp::VerifyUnderShare(full, share_->Tag, share_->HostPath, true);
    if (!final) {
      (void)::unlinkat(dir.get(), host_name.c_str(), AT_REMOVEDIR);
      return refuseUnverified(final.error());
    }
    TRY(HostInfo info, qidFor(*final, *share_));
    return info.qid;
  }

  base::Result<Qid> Symlink(std::string_view, std::string_view, uint32_t,
                            uint32_t) override {
    return refuse(ENOSYS);
  }
  base::Result<Qid> Mknod(std::string_view, uint32_t, uint32_t, uint32_t,
                          uint32_t, uint32_t) override {
    return refuse(ENOSYS);
  }

  base::Status Link(File* target, std::string_view name) override {
    TRY_STATUS(denyIfReadOnly());
    TRY_STATUS(checkName(name));
    // The root is also a File but has no host path, so the cast fails for it and the call ends
    // with EINVAL.
    auto* t = dynamic_cast<WinFile*>(target);
    if (t == nullptr) return refuse(EINVAL);
    // Shares are compared by Tag. EXDEV is the usual answer for two file systems, on which tools
    // such as mv copy instead.
    if (t->share().Tag != share_->Tag) return refuse(EXDEV);
    // The target is named through its own folder, opened inside the share,
    // and its final component is not followed.
    if (t->path() == share_->HostPath) return refuse(EPERM);
    std::string target_dir = parentOf(t->path());
    std::string target_name = t->path().substr(target_dir.size() + 1);
    TRY(base::Fd from, hp::SafeOpenNoFollow(share_->HostPath, target_dir,
                                            hp::Access::kNone, true));
    TRY(base::Fd dir, openDir());
    if (::linkat(from.get(), target_name.c_str(), dir.get(),
                 std::string(name).c_str(), 0) != 0) {
      return hostFail("link", hp::Join(path_, name));
    }
    return base::Ok();
  }

  base::Status RenameAt(std::string_view old_name, File* new_dir,
                        std::string_view new_name) override {
    TRY_STATUS(denyIfReadOnly());
    TRY_STATUS(checkName(old_name));
    TRY_STATUS(checkName(new_name));
    auto* nd = dynamic_cast<WinFile*>(new_dir);
    if (nd == nullptr) return refuse(EINVAL);
    if (nd->share().Tag != share_->Tag) return refuse(EXDEV);
    // The target folder is asked as well, since it holds a Share pointer of its own.
    TRY_STATUS(nd->denyIfReadOnly());
    TRY(base::Fd from, openDir());
    TRY(base::Fd to, nd->openDir());
    // Both names are taken relative to folders already opened beneath the share, so a change
    // higher up in either path can't redirect the move. An existing file under the new name is
    // replaced, as renameat does.
    if (::renameat(from.get(), std::string(old_name).c_str(), to.get(),
                   std::string(new_name).c_str()) != 0) {
      return hostFail("rename", hp::Join(path_, old_name));
    }
    return base::Ok();
  }

  base::Status UnlinkAt(std::string_view name, uint32_t) override {
    TRY_STATUS(denyIfReadOnly());
    TRY_STATUS(checkName(name));
    std::string full = hp::Join(path_, name);
    if (auto as_file =
            hp::VerifyUnderShare(full, share_->Tag, share_->HostPath, false);
        !as_file) {
      auto as_dir =
          hp::VerifyUnderShare(full, share_->Tag, share_->HostPath, true);
      if (!as_dir) {
        // As in Walk, a shortage in the first check would otherwise be lost, because only the
        // second error is passed on.
        if (int e = shortageOf(as_file.error()); e != 0) return refuse(e);
        return refuseUnverified(as_dir.error());
      }
    }
    TRY(base::Fd dir, openDir());
    std::string host_name(name);
    // The peer's flags are not looked at: the name is first removed as a file, and the error then
    // tells whether it is a folder. Linux gives EISDIR for a folder, POSIX allows EPERM.
    if (::unlinkat(dir.get(), host_name.c_str(), 0) != 0) {
      // A folder is removed as one when it is empty.
      if ((errno != EISDIR && errno != EPERM) ||
          ::unlinkat(dir.get(), host_name.c_str(), AT_REMOVEDIR) != 0) {
        return hostFail("remove", full);
      }
    }
    return base::Ok();
  }

  base::Result<std::string> Readlink() override {
    TRY(base::Fd fd,
        hp::SafeOpenNoFollow(share_->HostPath, path_, hp::Access::kNone, true));
    std::string target(4096, '\0');
    // With an empty name, readlinkat reads the link the descriptor itself refers to, so the path
    // is not looked up a second time.
    ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
    if (n < 0) return hostFail("readlink", path_);
    target.resize(static_cast<size_t>(n));
    // A relative target is relative to the link's own folder.
    if (target.empty() || target.front() != '/') {
      // For a link at "/srv/a/l", the target "b" becomes "/srv/a/b".
      target = hp::Join(parentOf(path_), target);
    }
    // A host path means nothing to the guest, so the target is put in terms of a share. One that
    // ResolveShare can't place is reported as missing.
    auto resolved = registry_->ResolveShare(target);
    if (!resolved) return refuse(ENOENT);
    // With "docs" and "a/b" as the two parts, the guest sees kLinkRoot followed by docs/a/b; an
    // empty second part leaves no trailing slash.
    std::string out = std::string(kLinkRoot) + resolved->first;
    if (!resolved->second.empty()) out += "/" + resolved->second;
    return out;
  }

  base::Result<std::string> GetXattr(std::string_view) override {
    return std::string();
  }
  base::Result<std::vector<std::string>> ListXattrs() override {
    return std::vector<std::string>{};
  }
  base::Status SetXattr(std::string_view, std::string_view, uint32_t) override {
    return refuse(EOPNOTSUPP);
  }
  base::Status RemoveXattr(std::string_view) override {
    return refuse(EOPNOTSUPP);
  }

  base::Status Close() override {
    // The exchange lets only the first call do the work, and later ones succeed without touching
    // the descriptor again.
    if (closed_.exchange(1) != 0) return base::Ok();
    {
      std::lock_guard lock(dir_mu_);
      dir_snap_.clear();
      dir_snap_.shrink_to_fit();
    }
    // Release takes the descriptor away from the Fd, so its destructor won't close the number a
    // second time, by when it might belong to another file. Closing by hand also lets the error be
    // reported.
    if (file_.valid() && ::close(file_.Release()) != 0) {
      return hostFail("close", path_);
    }
    return base::Ok();
  }

  base::Status denyIfReadOnly() const {
    if (share_ && share_->ReadOnly) return refuse(EROFS);
    return base::Ok();
  }

 private:
  // This folder, opened inside the share for the *at calls.
  base::Result<base::Fd> openDir() const {
    return hp::SafeOpenNoFollow(share_->HostPath, path_, hp::Access::kNone,
                                true);
  }

  void buildDirSnapshot() {
    if (!file_.valid()) {
      dir_err_ = Errno(EINVAL);
      return;
    }
    // fdopendir takes over the descriptor it gets and closedir closes it, so it is given a
    // duplicate and file_ stays usable. Duplicates share one read position, hence the rewind
    // before reading.
    int dup_fd = ::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) {
      dir_err_ = hp::HostError("readdir", path_, errno);
      return;
    }
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
      dir_err_ = hp::HostError("readdir", path_, errno);
      ::close(dup_fd);
      return;
    }
    ::rewinddir(dir);
    uint64_t n = 0;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it has to be cleared before each call.
      errno = 0;
      struct dirent* de = ::readdir(dir);
      if (de == nullptr) {
        if (errno != 0) {
          dir_err_ = hp::HostError("readdir", path_, errno);
          // A partial list is dropped, so that a failed read can't pass for a short folder.
          dir_snap_.clear();
        }
        break;
      }
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      ++n;
      struct stat st {};
      // Relative to the open folder, which was opened inside the share; a
      // listed name holds no "/" and its final link is not followed.
      if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        treeLog().Debug("readdir: skipping {}: {}", base::QuoteText(name),
                        std::strerror(errno));
        continue;
      }
      HostInfo info = infoFromStat(st, share_.get());
      dir_snap_.push_back({info.qid, n, info.qid.type, std::string(name)});
    }
    ::closedir(dir);
  }

  std::shared_ptr<Share> share_;
  std::shared_ptr<ShareRegistry> registry_;
  std::string path_;
  // Valid only between Open, or Create, and Close. Reads, writes and listings fail with EINVAL
  // without it.
  base::Fd file_;
  // The open file is a regular one that may be read without waiting.
  std::atomic<bool> read_now_;
  std::atomic<uint32_t> closed_{0};
  // Guards the list and its error, since Close may empty the list while a listing is being copied.
  std::mutex dir_mu_;
  std::once_flag dir_once_;
  std::vector<Dirent> dir_snap_;
  std::optional<base::Error> dir_err_;
};

// Defined down here because it makes a WinFile, whose full definition has to come first.
base::Result<WalkResult> RootFile::Walk(const std::vector<std::string>& names) {
  if (names.empty()) {
    // A clone shares the frozen list, if there is one.
    return WalkResult{{},
                      std::make_unique<RootFile>(registry_, snapshot_.load())};
  }
  if (names.size() > 1) return refuse(EINVAL);
  TRY_STATUS(checkName(names[0]));
  auto snap = snapshot_.load();
  if (snap) {
    bool listed = false;
    // Once the root has been opened, a share added later can't be walked to from this object;
    // before that, only the registry decides.
    for (const Share& s : *snap) listed = listed || s.Tag == names[0];
    if (!listed) return refuse(ENOENT);
  }
  // The list may be out of date, so a share removed since then still ends in ENOENT.
  std::shared_ptr<Share> share = registry_->Get(names[0]);
  if (!share) return refuse(ENOENT);
  TRY(HostInfo info, qidFor(share->HostPath, *share));
  WalkResult r;
  r.qids.push_back(info.qid);
  r.file = std::make_unique<WinFile>(share, registry_, share->HostPath);
  return r;
}

}  // namespace

// The number travels in a P9Errno attached to the error, and the text is only for logs.
base::Error Errno(int err) {
  return base::Error(std::strerror(err), nullptr,
                     std::make_shared<P9Errno>(err));
}

// The order matters: these host errors are settled first, then a number set by Errno, then other
// host errors unchanged, and EIO when neither kind is found. ENOTEMPTY goes out as EEXIST, and
// EBADF as EINVAL, because the peer would take EBADF for one of its own fids.
int ErrnoFor(const base::Error& err) {
  int host = hp::HostErrnoOf(err);
  if (host == ENOENT) return ENOENT;
  if (host == EEXIST || host == ENOTEMPTY) return EEXIST;
  if (host == EACCES) return EACCES;
  if (host == EBADF) return EINVAL;
  if (const auto* p = err.As<P9Errno>()) return p->err;
  // A host error on Linux carries its own errno.
  if (host != 0) return host;
  return EIO;
}

std::unique_ptr<File> MultiRootAttacher::Attach() {
  // No list yet, so the peer can walk to any share the registry knows, but must open the root
  // before listing it.
  return std::make_unique<RootFile>(registry_, nullptr);
}

}  // namespace corbith::internal::p9server
