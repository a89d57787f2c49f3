// Locks that keep processes apart on disk: one process at a time in a
// folder, and the temporaries of AtomicFile writers that died mid-write
// told from those of writers at work (each writer holds its temporary
// locked until it has renamed it).
#pragma once

#include <cstddef>
#include <filesystem>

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

}  // namespace base
