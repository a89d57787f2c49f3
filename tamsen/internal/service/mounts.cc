/*
 * Checks the mounts a session asks for and encodes them as tab-separated lines, split into two
 * lists by permission. PrepareMountSpecs passes each item through ValidateMountPathItem, which
 * applies the same canonical-form check to the path and to a given share path, then refuses
 * duplicates, sorts and encodes. Nothing is encoded until the whole list has passed. The two path
 * tests at the end work on text alone and do not touch the file system.
 */
#include "tamsen/internal/service/mounts.h"

#include <algorithm>
#include <set>

#include "base/path.h"
#include "base/strings.h"

namespace tamsen::service {
namespace {

using base::QuoteText;

// The tab is written even without a share path, so "/x" becomes "/x" plus a tab and the reader
// always finds a separator.
std::string SpecLine(std::string_view path, std::string_view share_path) {
  std::string line(path);
  line += '\t';
  line += share_path;
  return line;
}

// `path` must be absolute and already lexically clean. Control characters
// are refused too: a line feed or tab would change the mount lines that carry
// the path to the child (one path read back as two mounts).
base::Status CheckCanonical(std::string_view what, std::string_view path) {
  if (!path.starts_with('/'))
    return base::Failf("{} {} must be an absolute path", what, QuoteText(path));
  // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below 0x20
  // and get UTF-8 names refused.
  if (std::any_of(path.begin(), path.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      }))
    return base::Failf("{} {} must not contain control characters", what,
                       QuoteText(path));
  // An unclean path is refused, not repaired: "/a/../b" fails with "/b" as the expected form.
  std::string clean = base::CleanPath(path);
  if (clean != path)
    return base::Failf("{} {} is not in canonical form (expected {})", what,
                       QuoteText(path), QuoteText(clean));
  return base::Ok();
}

}  // namespace

base::Status ValidateSharePath(std::string_view share_path) {
  // Empty means that no share path was given; PrepareMountSpecs counts such items as fallback.
  if (share_path.empty()) return base::Ok();
  return CheckCanonical("share_path", share_path);
}

base::Result<std::string> ValidateMountPathItem(std::string_view path,
                                                std::string_view perm,
                                                std::string_view share_path) {
  if (path.empty()) return base::Fail("mount path must not be empty");
  TRY_STATUS(CheckCanonical("mount path", path));
  // Callers must use the returned value, since an empty perm has become "rw" in it.
  std::string p(perm.empty() ? "rw" : perm);
  if (p != "rw" && p != "rwd")
    return base::Failf("mount path {} has invalid perm {} (expected {} or {})",
                       QuoteText(path), QuoteText(perm), QuoteText("rw"),
                       QuoteText("rwd"));
  TRY_STATUS(ValidateSharePath(share_path));
  return p;
}

base::Result<MountSpecs> PrepareMountSpecs(
    const std::vector<MountPathItem>& items) {
  MountSpecs out;
  struct Valid {
    // Borrowed from the caller's vector, which outlives this list.
    const MountPathItem* item;
    std::string perm;
  };
  std::vector<Valid> valid;
  // Comparing exact text is enough because the paths are already canonical: "/a/" cannot slip in
  // beside "/a".
  std::set<std::string_view> seen;
  for (const MountPathItem& item : items) {
    TRY(std::string perm,
        ValidateMountPathItem(item.path, item.perm, item.share_path));
    if (!seen.insert(item.path).second)
      return base::Failf("duplicate mount path {}", QuoteText(item.path));
    valid.push_back({&item, std::move(perm)});
  }
  // A parent path is a proper prefix of its child and so shorter, which puts it first. Ties go by
  // bytes, so the result does not depend on the input order.
  std::stable_sort(valid.begin(), valid.end(),
                   [](const Valid& a, const Valid& b) {
                     const std::string& x = a.item->path;
                     const std::string& y = b.item->path;
                     if (x.size() != y.size()) return x.size() < y.size();
                     return x < y;
                   });
  // Splitting after the sort keeps each list ordered, but the order between the two lists is lost.
  for (const Valid& v : valid) {
    std::string line = SpecLine(v.item->path, v.item->share_path);
    (v.perm == "rwd" ? out.rwd : out.rw).push_back(std::move(line));
    (v.item->share_path.empty() ? out.fallback_count : out.explicit_count)++;
  }
  return out;
}

bool IsPathUnder(std::string_view path, std::string_view base) {
  if (base.empty()) return false;
  if (path == base) return true;
  // The size test keeps the index in range, and the slash test stops at whole names: "/home/user"
  // is not under "/home/u", because the character at index 7 is "s".
  return path.size() > base.size() && path.starts_with(base) &&
         path[base.size()] == '/';
}

bool ShouldSkipLookPath(std::string_view path, std::string_view home_dir,
                        const std::vector<MountPathItem>& items) {
  if (IsPathUnder(path, home_dir)) return true;
  return std::any_of(items.begin(), items.end(), [&](const MountPathItem& i) {
    return IsPathUnder(path, i.path);
  });
}

}  // namespace tamsen::service
