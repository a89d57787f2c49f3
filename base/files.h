// File helpers for state that must never be seen half-written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Writes `data` to "<path>.tmp", fsyncs it and renames it over `path`.
// Parent directories are created. `mode` applies to a newly created file;
// an existing file keeps its permission bits.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       unsigned mode = 0644);

// "op path: reason" for a failed system call on `path` (errno `err`), with
// kind kNotFound for ENOENT and kIo otherwise.
Error PathError(std::string_view op, const std::filesystem::path& path,
                int err);

// Reads a whole file. Fails with kNotFound when it does not exist.
Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace base
