/*
 * Builds the paths of per-VM snapshot files under one base folder and deletes them, one file or
 * one VM's whole folder at a time. Both deletions check the names first, as these are joined into
 * a path, and both count a missing target as success, so a cleanup can be repeated.
 */
#include "corbith/internal/vm/snapshot.h"

#include <filesystem>
#include <system_error>

#include "corbith/internal/disk/cache.h"

namespace corbith::internal::vm {

namespace fs = std::filesystem;

namespace {

// A VM id or snapshot name stands for one path component only; anything
// else touches no file.
bool OneComponent(const std::string& s) {
  // Both separators are refused, so "a/b" and "a\b" fail while "v1.2" passes.
  return !s.empty() && s != "." && s != ".." &&
         s.find_first_of("/\\") == std::string::npos &&
         s.find('\0') == std::string::npos;
}

}  // namespace

std::string VMSnapshotManager::SnapshotPath(const std::string& vm_id,
                                            const std::string& name) const {
  return (fs::path(baseDir) / vm_id / (name + ".vmsnapshot")).string();
}

base::Status VMSnapshotManager::DeleteSnapshot(const std::string& vm_id,
                                               const std::string& name) const {
  if (!OneComponent(vm_id) || !OneComponent(name)) return base::Ok();
  std::error_code ec;
  fs::path p = SnapshotPath(vm_id, name);
  (void)fs::symlink_status(p, ec);
  if (ec) return base::Ok();
  // A file that vanished since the look above gives false without an error, which still counts as
  // deleted.
  if (!fs::remove(p, ec) && ec) {
    return base::Fail(fmt::format("remove {}: {}", p.string(), ec.message()),
                      &base::kIo);
  }
  return base::Ok();
}

base::Status VMSnapshotManager::CleanupSnapshots(
    const std::string& vm_id) const {
  if (!OneComponent(vm_id)) return base::Ok();
  std::error_code ec;
  fs::path dir = fs::path(baseDir) / vm_id;
  // The link itself is looked at, not its target, so a dangling one is still removed.
  if (!fs::exists(fs::symlink_status(dir, ec))) return base::Ok();
  fs::remove_all(dir, ec);
  if (ec) {
    return base::Fail(fmt::format("remove {}: {}", dir.string(), ec.message()),
                      &base::kIo);
  }
  return base::Ok();
}

VMSnapshotManager NewVMSnapshotManager() {
  return VMSnapshotManager(
      (fs::path(disk::UserDataFolder()) / "orvane-desk" / "vm-snapshots")
          .string());
}

}  // namespace corbith::internal::vm
