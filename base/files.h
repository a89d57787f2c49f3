// File helpers for state that must never be seen half-written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A file written under a temporary name beside `path` and renamed over it
// once complete, so readers see the old file or the new one, never a part.
// The temporary name is new each time ("<name>.<random>.tmp") and is created
// exclusively without following links: nothing placed there beforehand is
// reused or followed. Destroying it before Commit removes the temporary file.
class AtomicFile {
 public:
  // Whether a file replaced keeps its permission bits or gets `mode`.
  enum class ExistingMode { kKeep, kReplace };
  // Creates the parent directories and the temporary file. `mode` applies to
  // a newly created file; replacing a file keeps its permission bits unless
  // told otherwise.
  static Result<AtomicFile> Create(const std::filesystem::path& path,
                                   unsigned mode = 0644,
                                   ExistingMode existing = ExistingMode::kKeep);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  Status Write(std::string_view data);
  // fsyncs the data, renames it over the target and fsyncs the directory.
  Status Commit();
  // Commits over `path` in place of the path it was made for, on the same
  // file system: for a file whose name is known only once it is written.
  Status CommitAs(const std::filesystem::path& path);

  const std::filesystem::path& temp_path() const { return tmp_; }
  // The temporary file's descriptor, for writers that also seek or truncate
  // (-1 once committed or discarded).
  int fd() const { return fd_; }

 private:
  AtomicFile(std::filesystem::path path, std::filesystem::path tmp, int fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  void Discard();

  std::filesystem::path path_;
  std::filesystem::path tmp_;
  int fd_ = -1;
};

// Writes `data` to `path` through an AtomicFile.
Status WriteFileAtomic(
    const std::filesystem::path& path, std::string_view data,
    unsigned mode = 0644,
    AtomicFile::ExistingMode existing = AtomicFile::ExistingMode::kKeep);

// Whether `candidate` is a name AtomicFile gives its temporary file when
// writing the file called `name` ("<name>.<16 hex digits>.tmp").
bool IsTemporaryOf(std::string_view candidate, std::string_view name);

// "op path: reason" for a failed system call on `path` (errno `err`), with
// kind kNotFound for ENOENT and kIo otherwise.
Error PathError(std::string_view op, const std::filesystem::path& path,
                int err);

// Whether `path` lies strictly below `root` once the links of both are
// resolved (as far as `path` exists): a link inside a confined folder must
// not lead out of it. False when either cannot be resolved.
bool RealPathBelow(const std::filesystem::path& path,
                   const std::filesystem::path& root);

// Reads a whole file. Fails with kNotFound when it does not exist.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Appends `data` to `path` (O_APPEND: the lines of writers that share the
// file do not overwrite each other), creating it with `mode` when missing.
Status AppendFile(const std::filesystem::path& path, std::string_view data,
                  unsigned mode = 0644);

// Writes all `n` bytes at `data` to `fd`, through short writes and EINTR;
// `path` names the file in the error ("write <path>: ...").
Status WriteAll(int fd, const void* data, size_t n,
                const std::filesystem::path& path);

// Reads at most `n` bytes from `fd` into `data`, through EINTR: the count
// read, 0 at the end of the file; `path` names the file in the error
// ("read <path>: ...").
Result<size_t> ReadSome(int fd, void* data, size_t n,
                        const std::filesystem::path& path);

}  // namespace base
