// Session folders on the guest disk: a session's persistent home, made at
// its first spawn, touched at every spawn and swept once stale.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tamsen::service {

namespace fs = std::filesystem;

// Session ids name a folder and a cgroup: letters, digits, "_" and "-",
// 1 to 63 characters, starting with a letter or digit.
bool ValidSessionID(std::string_view id);

class Sessions {
 public:
  explicit Sessions(fs::path dir) : dir_(std::move(dir)) {}

  // The folder of a valid session id.
  fs::path Dir(std::string_view id) const { return dir_ / id; }
  base::Status Create(std::string_view id) const;
  // Sets the folder's times to now (a failure is logged).
  void Touch(std::string_view id) const;
  // Removes every entry whose modification time is more than `max_age` ago.
  void GcStale(std::chrono::seconds max_age) const;
  // Detaches the mounts below the folder, deepest first, then removes it.
  void Cleanup(std::string_view id) const;

  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Mount points in `mounts_file` (a /proc/mounts table) that are `dir` or lie
// below it; an unreadable table gives none.
std::vector<std::string> CollectMountsUnder(
    const fs::path& dir, const fs::path& mounts_file = "/proc/mounts");

}  // namespace tamsen::service
