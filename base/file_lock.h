// Locks that keep processes apart on disk: one process at a time in a
// folder, and the temporaries of writers that died mid-write told from those
// of writers at work (each writer holds its temporary locked until it has
// renamed or removed it).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace base {

// Another process holds the lock (LockDirectory).
inline constexpr ErrorKind kLockedByOther{"locked by another process"};

// Creates `dir` when it is missing and locks it (flock, exclusive) for as
// long as the returned descriptor stays open: one process at a time works in
// it. Fails with kLockedByOther, naming the folder, while another holds it.
Result<Fd> LockDirectory(const std::filesystem::path& dir);

// Removes the temporaries of `path` that an AtomicFile left behind when its
// process died mid-write ("<name>.<random>.tmp" beside it). A temporary whose
// writer lives is locked by it and stays. Returns how many were removed.
size_t RemoveStaleTemporaries(const std::filesystem::path& path);

// A private scratch folder or file "<dir>/<prefix><random><suffix>" that
// its process holds locked for as long as it exists, so that one a killed
// process left behind is told from one at work (RemoveStaleScratch).
// Destroying it removes it with everything in it.
//
// `dir` is opened once, never through a link, and the scratch is made,
// locked and removed relative to that descriptor; what is done inside it
// goes through fd_path(). A link swapped in for `dir` (or anything above
// it) while it lives therefore reaches none of it.
class Scratch {
 public:
  // A new folder (mode 0700); `dir` must exist.
  static Result<Scratch> MakeDir(const std::filesystem::path& dir,
                                 std::string_view prefix);
  // A new file (mode 0600), open for reading and writing at fd().
  static Result<Scratch> MakeFile(const std::filesystem::path& dir,
                                  std::string_view prefix,
                                  std::string_view suffix = "");
  Scratch(Scratch&& other) noexcept
      : path_(std::exchange(other.path_, std::string())),
        name_(std::move(other.name_)),
        parent_(std::move(other.parent_)),
        fd_(std::move(other.fd_)),
        dir_(other.dir_) {}
  Scratch& operator=(Scratch&&) = delete;
  ~Scratch() { Remove(); }

  // Where it was made: for messages, never to reach it by.
  const std::string& path() const { return path_; }
  // The way to it and into it: "/proc/self/fd/<fd()>", which the kernel
  // resolves to this very folder or file, wherever links now point.
  std::string fd_path() const;
  // The locked descriptor: the folder itself, or the open file.
  int fd() const { return fd_.get(); }
  // Removes it now (once; later calls do nothing).
  void Remove();

 private:
  Scratch(std::string path, std::string name, Fd parent, Fd fd, bool dir);
  // Locks what was just made as `name` in `parent`: nullopt when a sweep
  // took it first.
  static Result<std::optional<Scratch>> Lock(const std::filesystem::path& dir,
                                             Fd& parent, std::string name,
                                             Fd fd, bool dir_kind);

  std::string path_;
  std::string name_;  // in parent_
  Fd parent_;         // the folder it was made in
  Fd fd_;
  bool dir_ = false;
};

// Removes, with everything in them, the entries of `dir` whose names begin
// with `prefix` that a Scratch left behind when its process died; those
// still held stay.
// Returns how many were removed.
size_t RemoveStaleScratch(const std::filesystem::path& dir,
                          std::string_view prefix);

}  // namespace base
