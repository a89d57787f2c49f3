// The file tree behind the 9P service: a synthetic read-only root whose
// entries are the active shares' tags, and the shares' host folders below.
// Every refusal is an error carrying a Linux errno (P9Errno); host errors
// pass as they come and ErrnoFor turns either into the errno sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "corbith/internal/p9server/registry.h"
#include "corbith/internal/p9server/wire.h"

namespace corbith::internal::p9server {

// A refusal of the tree or of the protocol layer.
struct P9Errno : base::ErrorDetail {
  explicit P9Errno(int e) : err(e) {}
  int err;
};
base::Error Errno(int err);
// The one Linux errno a failure is answered with.
int ErrnoFor(const base::Error& err);

struct Dirent {
  Qid qid;
  uint64_t offset = 0;
  uint8_t type = 0;
  std::string name;
};

// Rgetattr's fields.
struct Attr {
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t nlink = 0;
  uint64_t rdev = 0;
  uint64_t size = 0;
  uint64_t blksize = 0;
  uint64_t blocks = 0;
  uint64_t atime_sec = 0, atime_nsec = 0;
  uint64_t mtime_sec = 0, mtime_nsec = 0;
  uint64_t ctime_sec = 0, ctime_nsec = 0;
  uint64_t btime_sec = 0, btime_nsec = 0;
  uint64_t gen = 0, data_version = 0;
};

struct StatFs {
  uint32_t type = 0x01021997;
  uint32_t bsize = 4096;
  uint64_t blocks = 0, bfree = 0, bavail = 0, files = 0, ffree = 0, fsid = 0;
  uint32_t namelen = 255;
};

// Tsetattr's valid bits and values.
inline constexpr uint32_t kSetAttrSize = 0x8;
struct SetAttrValues {
  uint32_t mode = 0, uid = 0, gid = 0;
  uint64_t size = 0;
  uint64_t atime_sec = 0, atime_nsec = 0, mtime_sec = 0, mtime_nsec = 0;
};

// Rgetattr's valid mask for a host object.
inline constexpr uint64_t kHostAttrMask = 0x6FF;

class File;

struct WalkResult {
  std::vector<Qid> qids;
  std::unique_ptr<File> file;
};
struct OpenResult {
  Qid qid;
  uint32_t iounit = 0;
};
struct GetAttrResult {
  Qid qid;
  uint64_t valid = 0;
  Attr attr;
};
struct CreateResult {
  std::unique_ptr<File> file;
  Qid qid;
  uint32_t iounit = 0;
};

// The per-fid operations that the protocol layer calls. Different File
// objects may be used from different threads at once.
class File {
 public:
  virtual ~File() = default;
  // Zero names: a copy of this fid; one name: the child; more: EINVAL.
  virtual base::Result<WalkResult> Walk(
      const std::vector<std::string>& names) = 0;
  virtual base::Result<OpenResult> Open(uint32_t flags) = 0;
  virtual base::Result<std::vector<Dirent>> Readdir(uint64_t offset,
                                                    uint32_t count) = 0;
  virtual base::Result<GetAttrResult> GetAttr(uint64_t mask) = 0;
  virtual base::Status SetAttr(uint32_t valid, const SetAttrValues& values) = 0;
  virtual base::Result<StatFs> StatFS() = 0;
  virtual base::Result<size_t> ReadAt(std::span<char> buf, uint64_t offset) = 0;
  // ReadAt of an open regular file whose bytes the host holds in memory,
  // done without waiting on storage; nothing when that cannot be (the bytes
  // are not all in memory, the host cannot tell, or any fault), and ReadAt
  // then gives the answer. Safe to call on an event loop.
  virtual std::optional<size_t> ReadNow(std::span<char> buf, uint64_t offset) {
    (void)buf;
    (void)offset;
    return std::nullopt;
  }
  virtual base::Result<size_t> WriteAt(std::span<const char> buf,
                                       uint64_t offset) = 0;
  virtual base::Status FSync() = 0;
  virtual base::Result<CreateResult> Create(std::string_view name,
                                            uint32_t flags, uint32_t mode,
                                            uint32_t uid, uint32_t gid) = 0;
  virtual base::Result<Qid> Mkdir(std::string_view name, uint32_t mode,
                                  uint32_t uid, uint32_t gid) = 0;
  virtual base::Result<Qid> Symlink(std::string_view name,
                                    std::string_view target, uint32_t uid,
                                    uint32_t gid) = 0;
  virtual base::Result<Qid> Mknod(std::string_view name, uint32_t mode,
                                  uint32_t major, uint32_t minor, uint32_t uid,
                                  uint32_t gid) = 0;
  virtual base::Status Link(File* target, std::string_view name) = 0;
  virtual base::Status RenameAt(std::string_view old_name, File* new_dir,
                                std::string_view new_name) = 0;
  virtual base::Status UnlinkAt(std::string_view name, uint32_t flags) = 0;
  virtual base::Result<std::string> Readlink() = 0;
  virtual base::Result<std::string> GetXattr(std::string_view name) = 0;
  virtual base::Result<std::vector<std::string>> ListXattrs() = 0;
  virtual base::Status SetXattr(std::string_view name, std::string_view value,
                                uint32_t flags) = 0;
  virtual base::Status RemoveXattr(std::string_view name) = 0;
  virtual base::Status Close() = 0;
};

// Made per connection; every attach starts at the synthetic root.
class MultiRootAttacher {
 public:
  explicit MultiRootAttacher(std::shared_ptr<ShareRegistry> registry)
      : registry_(std::move(registry)) {}
  std::unique_ptr<File> Attach();

 private:
  std::shared_ptr<ShareRegistry> registry_;
};

inline std::unique_ptr<MultiRootAttacher> NewMultiRootAttacher(
    std::shared_ptr<ShareRegistry> registry) {
  return std::make_unique<MultiRootAttacher>(std::move(registry));
}

// Where the guest's kernel finds the tree, as readlink answers name it.
inline constexpr std::string_view kLinkRoot = "/mnt/.p9/";

}  // namespace corbith::internal::p9server
