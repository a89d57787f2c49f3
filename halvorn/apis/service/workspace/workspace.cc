/*
 * Lists the files of an inbox folder and works out the relative paths that name them.
 * ListInboxItems gives each file an ID that is its relative path in Base64URL, and DecodeInboxID
 * turns such an ID back into a path, passing it through the same NormalizeInboxPath checks as any
 * other input. For a new file, ResolveAvailableInboxPath tries the names made by
 * InboxPathCandidate until one is free. The functions share no state, and none of them creates or
 * changes a file.
 */
#include "halvorn/apis/service/workspace/workspace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/encoding.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"

namespace halvorn::apis::service::workspace {

namespace fs = std::filesystem;

// Only the default workspace's ID resolves; any other gives an error marked kNotFound, which
// callers can tell apart from other failures.
base::Result<std::string> ResolveWorkspacePath(const std::string& id) {
  if (id == mods::WorkspaceDefaultID()) return mods::WorkspaceDefaultPath();
  return base::Fail("workspace not found", &base::kNotFound);
}

base::Result<std::vector<mods::InboxItem>> ListInboxItems(
    const std::string& root) {
  std::vector<mods::InboxItem> items;
  std::error_code ec;
  // An inbox that does not exist yet is an empty list, not an error.
  if (!fs::exists(fs::symlink_status(root, ec))) return items;

  // Depth first in lexical order per folder; links are listed, never
  // followed. One lstat per entry gives its kind, size and time. Uploads
  // come and go meanwhile: an entry renamed or removed between the folder's
  // listing and its lstat (a finished upload's working file, say), or a
  // folder removed before it is read, is passed over.
  const fs::path top(root);
  auto below = [&top](const fs::path& p) {
    std::string rel = p.lexically_relative(top).generic_string();
    return rel.empty() ? std::string(".") : rel;
  };
  std::vector<fs::path> stack{top};
  while (!stack.empty()) {
    fs::path dir = stack.back();
    stack.pop_back();
    std::vector<std::pair<fs::path, struct stat>> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      // Working files of uploads are skipped by name in the top folder only; deeper folders list
      // whatever they hold.
      if (dir == top &&
          base::IsTemporaryOf(it->path().filename().native(), kInboxUploadName))
        continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return base::Fail(fmt::format("stat {}: {}", below(it->path()),
                                      std::strerror(errno)));
      }
      entries.emplace_back(it->path(), st);
    }
    if (ec == std::errc::no_such_file_or_directory) {
      // A vanished folder is no failure, so the error is cleared and the walk goes on with the
      // rest of the stack.
      ec.clear();
      continue;
    }
    if (ec)
      return base::Fail(fmt::format("read {}: {}", below(dir), ec.message()));
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) {
      return a.first.filename() < b.first.filename();
    });
    // Pushed in reverse because the stack pops the last one first: for a, b, c the pushes are c,
    // b, a, and a is read next.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (S_ISDIR(it->second.st_mode)) stack.push_back(it->first);
    }
    for (const auto& [path, st] : entries) {
      if (S_ISDIR(st.st_mode)) continue;
      mods::InboxItem item;
      item.Path = path.lexically_relative(root).generic_string();
      item.ID = base::Base64URLEncode(item.Path);
      item.Name = path.filename().string();
      // Links and other special entries keep the item's default size.
      if (S_ISREG(st.st_mode)) item.Size = static_cast<int64_t>(st.st_size);
      // Milliseconds since the epoch: 5 s and 250,000,000 ns give 5250.
      item.UpdatedAt =
          int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      items.push_back(std::move(item));
    }
  }
  // Newest first; the stable sort keeps files with equal times in the order of the walk.
  std::stable_sort(items.begin(), items.end(),
                   [](auto& a, auto& b) { return a.UpdatedAt > b.UpdatedAt; });
  return items;
}

base::Result<std::string> NormalizeInboxPath(const std::string& input) {
  // Backslashes become slashes before cleaning, so "docs\a.txt" is treated as "docs/a.txt" and
  // "..\x" meets the same checks as "../x".
  std::string p = base::TrimmedSpace(base::ReplaceAll(input, "\\", "/"));
  p = base::CleanPath(p);
  if (p.empty() || p == ".") return base::Fail("path is required");
  // A NUL would cut the name the file system sees short of the one answered.
  if (p.find('\0') != std::string::npos) return base::Fail("invalid path");
  // Refuses absolute paths and any that climb out through "..", so the result can be joined to the
  // inbox root.
  if (p.front() == '/' || p == ".." || p.starts_with("../") ||
      p.find("/../") != std::string::npos) {
    return base::Fail("invalid path");
  }
  return p;
}

// The number goes before the last extension: "docs/a.tar.gz" with n = 2 gives "docs/a.tar(2).gz".
// Dots in folder names play no part. A name whose only dot comes first, such as ".env", counts as
// having no extension and becomes ".env(1)". With n = 0 the path is returned as it is.
std::string InboxPathCandidate(const std::string& path, int n) {
  if (n <= 0) return path;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  if (base.empty()) {
    base = name;
    ext.clear();
  }
  return dir + base + "(" + std::to_string(n) + ")" + ext;
}

// Tries the plain path and then the suffixes (1) to (9999). The answer is relative to `root`, and
// nothing is created to reserve it.
base::Result<std::string> ResolveAvailableInboxPath(const std::string& root,
                                                    const std::string& path) {
  const std::string clean_root = base::CleanPath(root);
  for (int n = 0; n <= 9999; ++n) {
    std::string candidate = InboxPathCandidate(path, n);
    std::string full = base::CleanPath(root + "/" + candidate);
    // The slash in the prefix matters: without it "/data/inbox2/x" would pass as lying under
    // "/data/inbox".
    if (!full.starts_with(clean_root + "/")) return base::Fail("invalid path");
    std::error_code ec;
    // An existing link counts as taken: writing through it could land
    // outside the inbox.
    auto st = fs::symlink_status(full, ec);
    // Tested before `ec`, because symlink_status may set an error for a missing path too. A
    // missing parent folder also counts as free.
    if (st.type() == fs::file_type::not_found) return candidate;
    if (ec) return base::Fail(fmt::format("stat {}: {}", full, ec.message()));
  }
  return base::Failf("too many duplicate filenames for: {}", path);
}

// The ID comes from outside and may decode to anything, so the path is checked again and not taken
// as one that ListInboxItems produced.
base::Result<std::string> DecodeInboxID(const std::string& id) {
  auto decoded = base::Base64URLDecode(id);
  if (!decoded) return base::Fail("invalid inbox item id");
  return NormalizeInboxPath(*decoded);
}

}  // namespace halvorn::apis::service::workspace
