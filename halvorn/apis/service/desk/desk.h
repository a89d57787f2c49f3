// The help-desk log upload: the application's recent log files (and crash
// dump folders the interface names) packed into one tar.gz in the temporary
// directory, uploaded anonymously to the feedback bucket and removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace halvorn::apis::service::desk {

inline constexpr int kDefaultRecentHours = 72;
inline constexpr int64_t kLargeLogFile = 31457280;  // above: tail only
inline constexpr int64_t kTailSize = 10485760;
inline constexpr int64_t kArchiveBudget = 314572800;
inline constexpr char kFeedbackBucket[] = "kestov-feedback";
inline constexpr char kLogUploadDir[] = "kestov-app-log-upload";

// Packs, uploads and removes the archive; the archive id.
base::Result<std::string> PackAndUploadAppLog(
    const base::Context& ctx, int recentHours,
    const std::vector<std::string>& dumpDirs);

// --- Steps, open for tests ---

using TimePoint = std::chrono::system_clock::time_point;

struct logCandidate {
  std::string path;
  std::string root;
  std::string rootTarDir;
  int rootIndex = 0;
  TimePoint modTime;
  int64_t sourceSize = 0;
  int64_t readSize = 0;
  bool tailOnly = false;
  bool isDump = false;
};

// The configured user id, "global" when blank.
std::string logUserID();
// The four log folders below the user configuration directory.
std::vector<std::string> collectLogRoots(const std::string& configDir);
// Each entry relative and inside <config dir>/<SystemAppDataDirname>.
base::Result<std::vector<std::string>> collectDumpRoots(
    const std::vector<std::string>& dumpDirs);
// Regular files modified within the window, found without following links.
base::Result<std::vector<logCandidate>> collectRecentLogFiles(
    const std::vector<std::string>& roots, TimePoint now, int recentHours,
    int dumpRootCount);
// Priority files of root 0 first, newest first; then within the budget.
std::vector<logCandidate> selectLogFiles(std::vector<logCandidate> candidates,
                                         TimePoint now);
std::string rootTarDirName(const std::string& userConfigDir,
                           const std::string& root);
base::Status createTarGz(const std::string& archivePath,
                         const std::vector<logCandidate>& files);

}  // namespace halvorn::apis::service::desk
