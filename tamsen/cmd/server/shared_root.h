// The host's shared tree inside the guest: the shared root (virtiofs, else
// 9P carried over vsock by the daemon's own --vsock-proxy child, or a bind
// mount of TAMSEN_SHARED_ROOT's folder), its delete-denying bindfs view
// with a watchdog, and what the session modes need of them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "tamsen/internal/config/settings.h"

namespace tamsen::cmd {

class SharedMounts {
 public:
  explicit SharedMounts(config::Settings settings)
      : settings_(std::move(settings)) {}

  // True when the shared root is mounted (or already was).
  bool MountVirtiofsRoot();
  void CleanupLegacyP9RootLayout();
  // One 9P mount over a fresh --vsock-proxy child.
  bool MountPlan9ViaVsock(const std::string& source,
                          const std::filesystem::path& target);
  // The delete-denying view over the shared root.
  base::Status MountBindfsRW();
  // Checks the view every 5 s and mounts it again when it is unhealthy.
  void WatchBindfsRW(const base::Context& ctx);
  // A fresh mount of the shared volume at `target`.
  base::Status MountSharedVolume(const std::string& tag,
                                 const std::filesystem::path& target);
  // Detaches the view and the shared root in this namespace.
  void UnmountInherited();
  bool SharedRootIs9p();
  // A tmpfs at each drive letter's folder when the root is 9P.
  void SetupDriveAnchors();

  const config::Settings& settings() const { return settings_; }

 private:
  // Binds TAMSEN_SHARED_ROOT's folder onto `target`.
  base::Status BindSharedFolder(const std::filesystem::path& target);

  config::Settings settings_;
  // The tasks that log what each bindfs started here writes.
  base::TaskGroup bindfs_output_;
};

// What a look at the view found: healthy when it is a mount point that can
// be opened for reading. kUnknown: the look itself could not be taken (no
// descriptor to read the mount table or open the view with, in a shortage),
// `why` says why; only a look that was taken and failed calls for a remount.
enum class ViewCheck { kHealthy, kUnhealthy, kUnknown };
ViewCheck CheckView(const std::filesystem::path& view, base::Error* why);
// SIGCHLD back to its default disposition, straight in the kernel.
void ResetSIGCHLD();
// The --vsock-proxy mode: relays between descriptor 3 and the host's 9P
// port over vsock. Returns the exit status.
int VsockProxyMain(const config::Settings& settings);

}  // namespace tamsen::cmd
