// The snapshot folder of the VMs. Snapshot records live in memory only and
// nothing writes snapshot files; this removes what may be there.
#pragma once

#include <string>

#include "base/error.h"

namespace corbith::internal::vm {

class VMSnapshotManager {
 public:
  explicit VMSnapshotManager(std::string base_dir)
      : baseDir(std::move(base_dir)) {}

  const std::string& SnapshotsDirectory() const { return baseDir; }
  // <baseDir>/<vm id>/<name>.vmsnapshot
  std::string SnapshotPath(const std::string& vm_id,
                           const std::string& name) const;
  // Removes the snapshot's file when there is one.
  base::Status DeleteSnapshot(const std::string& vm_id,
                              const std::string& name) const;
  // Removes the VM's snapshot folder with all its contents.
  base::Status CleanupSnapshots(const std::string& vm_id) const;

 private:
  std::string baseDir;
};

// The folder under the user's local application data.
VMSnapshotManager NewVMSnapshotManager();

}  // namespace corbith::internal::vm
