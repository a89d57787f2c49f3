/*
 * Reports the release stamps as a struct and as one line of text. The build may define each stamp
 * as a macro, and the defaults here fill in those it leaves out. System and architecture are
 * chosen at compile time.
 */
#include "halvorn/infra/build/build.h"

#include <fmt/format.h>

#ifndef HALVORN_RELEASE_TAG
#define HALVORN_RELEASE_TAG "0.1"
#endif
#ifndef HALVORN_RELEASE_TYPE
#define HALVORN_RELEASE_TYPE "standard"
#endif
#ifndef HALVORN_BUILD_TIME
#define HALVORN_BUILD_TIME ""
#endif
#ifndef HALVORN_COMMIT_ID
#define HALVORN_COMMIT_ID ""
#endif

namespace halvorn::infra::build {
namespace {
// Set during static initialisation, not at the first StartAt call.
const auto kStartAt = std::chrono::steady_clock::now();

constexpr std::string_view kOs =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#else
    "unknown";
#endif

constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#else
    "unknown";
#endif
}  // namespace

const ReleaseInfo& Release() {
  static const ReleaseInfo info{HALVORN_RELEASE_TAG, HALVORN_RELEASE_TYPE,
                                HALVORN_BUILD_TIME, HALVORN_COMMIT_ID};
  return info;
}

std::chrono::steady_clock::time_point StartAt() { return kStartAt; }

std::string ProgramDesc() {
  const auto& r = Release();
  // With the defaults on x86-64 Linux the line ends in "release 0.1, build , commit ,
  // linux/amd64/standard".
  return fmt::format("{}, release {}, build {}, commit {}, {}/{}/{}",
                     kProgramName, r.Tag, r.BuildTime, r.CommitID, kOs, kArch,
                     r.Type);
}

}  // namespace halvorn::infra::build
