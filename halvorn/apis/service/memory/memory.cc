/*
 * Lists the user.md and soul.md files of a user's folder and saves a file of a given name below
 * it. Both start by turning the user id into the folder path, so a bad id ends either before the
 * disk is touched. Listing passes over files it cannot use, while saving stops with an error at
 * the first step that fails. A save checks the path twice: first as text, then by its real
 * location on disk.
 */
#include "halvorn/apis/service/memory/memory.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "halvorn/cfg/cfg.h"

namespace halvorn::apis::service::memory {

namespace fs = std::filesystem;

namespace {

// Written for an empty record too, so a missing file shows as empty strings, not as a missing key.
base::OrderedJson fileJson(const FileContent& f) {
  return {{"fileName", f.FileName}, {"content", f.Content}};
}

// A relative path that stays below its folder: not absolute, no drive, no
// ".." step that climbs out; backslashes count as separators.
base::Result<std::string> relativeInside(const std::string& input) {
  std::string p = input;
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.starts_with("/") || (p.size() >= 2 && p[1] == ':' &&
                             std::isalpha(static_cast<unsigned char>(p[0])))) {
    return base::Fail("invalid path");
  }
  // Cleaning comes first so that inner steps are resolved: "a/../x" becomes "x" and passes,
  // "a/../../x" becomes "../x" and is refused.
  std::string clean = base::CleanPath(p);
  if (clean == ".." || clean.starts_with("../")) {
    return base::Fail("invalid path");
  }
  return clean;
}

}  // namespace

base::OrderedJson ToJson(const Result& r) {
  return {
      {"memory",
       {{"userProfile", fileJson(r.UserProfile)}, {"soul", fileJson(r.Soul)}}}};
}

base::Result<std::string> GetRereroraConfigPath(const std::string& user_id) {
  // Joining an id such as "/x" with operator/ would replace the data folder, and ".." would step
  // out of it.
  if (user_id.empty() || user_id == "." || user_id == ".." ||
      user_id.find_first_of("/\\") != std::string::npos) {
    return base::Fail("invalid user id");
  }
  return (fs::path(cfg::SystemUserDataDir()) / user_id / "config" / "rererora")
      .string();
}

base::Result<Result> ListSelfMemoryFileContent(const std::string& user_id) {
  TRY(std::string dir, GetRereroraConfigPath(user_id));
  Result out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Failf("open {}: {}", dir, ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Failf("readdir {}: {}", dir, ec.message());
    entries.push_back(*it);
  }
  // Upper case sorts before lower case, so with both "User.MD" and "user.md" present the second is
  // read later and overwrites the slot.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename() < b.path().filename();
  });
  for (const auto& e : entries) {
    std::error_code dir_ec;
    if (e.is_directory(dir_ec)) continue;
    std::string name = e.path().filename().string();
    std::string lower = base::ToLower(name);
    FileContent* slot = lower == "user.md"   ? &out.UserProfile
                        : lower == "soul.md" ? &out.Soul
                                             : nullptr;
    if (slot == nullptr) continue;
    if (!base::RealPathBelow(e.path(), dir)) continue;
    auto text = base::ReadFile(e.path());
    // The slot is set only after a successful read, so an unreadable file leaves an earlier match
    // in place.
    if (!text) continue;
    *slot = {.FileName = std::move(name), .Content = std::move(*text)};
  }
  return out;
}

base::Status SaveMemoryFile(const std::string& user_id,
                            const SaveMemoryRequest& req) {
  TRY(std::string root, GetRereroraConfigPath(user_id));
  std::string rel_dir = ".";
  if (!req.Path.empty()) {
    TRY(rel_dir, relativeInside(req.Path));
  }
  TRY(std::string rel_name, relativeInside(req.FileName));
  TRY(std::string rel_file, relativeInside(rel_dir + "/" + rel_name));
  // Here the path names the memory folder itself, as with Path "." and FileName ".", which is no
  // file to write.
  if (rel_file == ".") return base::Fail("invalid path");
  fs::path file = fs::path(root) / rel_file;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return base::Failf("mkdir {}: {}", root, ec.message());
  // Checked before any folder is made and again after: a link on the way
  // must not lead the write out of the memory folder.
  if (!base::RealPathBelow(file, root)) return base::Fail("invalid path");
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    return base::Failf("mkdir {}: {}", file.parent_path().string(),
                       ec.message());
  }
  if (!base::RealPathBelow(file, root)) return base::Fail("invalid path");
  // Needs the folder to exist, hence after the creation. The write then uses the resolved folder,
  // with only the last name taken as given.
  fs::path real_dir = fs::canonical(file.parent_path(), ec);
  if (ec)
    return base::Failf("resolve {}: {}", file.parent_path().string(),
                       ec.message());
  // A new file replaces whatever name was there (a link included) instead
  // of writing through it.
  return base::WriteFileAtomic(real_dir / file.filename(), req.Content, 0644);
}

}  // namespace halvorn::apis::service::memory
