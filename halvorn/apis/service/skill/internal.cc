/*
 * Compares paths as plain text and formats durations, without touching the file system or keeping
 * state.
 */
#include "halvorn/apis/service/skill/internal.h"

#include <fmt/format.h>

namespace halvorn::apis::service::skill::internal {

bool Below(const std::string& path, const std::string& dir) {
  // The length test keeps the index in range and rules out the folder itself; the slash keeps
  // "/a/bc" from counting as below "/a/b".
  return path.size() > dir.size() && path.starts_with(dir) &&
         path[dir.size()] == '/';
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace halvorn::apis::service::skill::internal
