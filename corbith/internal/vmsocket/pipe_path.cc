/*
 * Turns a pipe path into a file system path by text alone: nothing here looks whether the folder
 * or a socket is there.
 */
#include "corbith/internal/vmsocket/pipe_path.h"

#include <cstdlib>
#include <filesystem>

#include "base/strings.h"

namespace corbith::internal::vmsocket {

base::Result<std::string> PipeSocketPath(std::string_view pipe_path) {
  if (!pipe_path.empty() && pipe_path.front() == '/') {
    return std::string(pipe_path);
  }
  constexpr std::string_view kPrefix = R"(\\.\pipe\)";
  // The strict comparison refuses a prefix with no name after it. Letter case in the prefix is
  // ignored, so \\.\PIPE\x becomes /run/corbith/pipes/x by default.
  if (pipe_path.size() > kPrefix.size() &&
      base::EqualFold(pipe_path.substr(0, kPrefix.size()), kPrefix)) {
    std::string_view name = pipe_path.substr(kPrefix.size());
    if (name.find('/') == std::string_view::npos && name != "." &&
        name != "..") {
      const char* dir = std::getenv("CORBITH_PIPE_DIR");
      std::string base_dir = dir && *dir ? dir : "/run/corbith/pipes";
      return (std::filesystem::path(base_dir) / std::string(name)).string();
    }
  }
  return base::Fail("invalid pipe path " + base::QuoteText(pipe_path),
                    &base::kInvalidArgument);
}

}  // namespace corbith::internal::vmsocket
