// Where imported skills come from: a URL resolved to one of four source
// kinds (a GitHub repository, a skill of the public skills directory site, a
// ClawHub skill, an archive in the maker's object storage), fetched into a
// private temporary directory under the default workspace and unpacked
// there, and the skills found in the unpacked tree.
//
// Every source host is a setting (full origin; plain http only to loopback):
//   KESTOV_ENDPOINT_GITHUB            GitHub's web host (recognising URLs)
//   KESTOV_ENDPOINT_GITHUB_ARCHIVE    repository tarballs
//   KESTOV_ENDPOINT_SKILLS_SITE       the directory site (recognising URLs)
//   KESTOV_ENDPOINT_CLAWHUB           ClawHub (URLs, first download)
//   KESTOV_ENDPOINT_CLAWHUB_FALLBACK  ClawHub's download after a 429
//   KESTOV_ENDPOINT_STOVIK_SKILLS     object storage: its host, or any host
//                                     ending in "." plus it
// A URL belongs to a role when its host is the role's host (or "www." plus
// it, for the first four) and, when the setting names a port, on that port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file_lock.h"
#include "halvorn/apis/service/skill/archive.h"
#include "halvorn/mods/skill/types/types.h"

namespace halvorn::clients::rererora::client {
class HttpClient;
}

namespace halvorn::apis::service::skill {

using mods::skill::types::Item;

inline constexpr char kKindGitHub[] = "github";
inline constexpr char kKindSkillsSite[] = "skillsdir";
inline constexpr char kKindClawHub[] = "clawhub";
inline constexpr char kKindStovik[] = "nimbrastovik";

inline constexpr char kDownloadUserAgent[] = "dadoraza-skill-installer";
inline constexpr uint64_t kMaxDownloadBytes = uint64_t{100} << 20;

struct ResolvedSource {
  std::string Kind;
  std::string CanonicalURL;
  std::string Owner;
  std::string Repo;
  std::string Ref;
  std::string RepoURL;
  std::string SkillName;
  std::string SkillPath;
  std::string LocalPath;
};

// A download answered with a status other than 200.
struct DownloadStatusError : base::ErrorDetail {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::string Body;    // at most 2048 bytes, trimmed
};
inline constexpr base::ErrorKind kDownloadRateLimited{
    "download archive rate limited"};

// Runs its action once: when Run is called or when it is destroyed.
class Cleanup {
 public:
  Cleanup() = default;
  explicit Cleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
  Cleanup(Cleanup&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  Cleanup& operator=(Cleanup&& o) noexcept {
    Run();
    fn_ = std::exchange(o.fn_, nullptr);
    return *this;
  }
  ~Cleanup() { Run(); }
  void Run() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

 private:
  std::function<void()> fn_;
};

// A fetched source: the directory to look for skills in, removed with
// everything fetched when `cleanup` runs.
struct FetchedSource {
  std::string Root;
  Cleanup Clean;
};

// The one client of every skill download: https, or plain http to a loopback
// address; redirects are followed (at most 5) only to such targets, each
// checked before it is asked; the reply headers must come within 30 s; a
// body over 100 MiB is refused. The caller's context bounds the rest.
class DownloadClient {
 public:
  DownloadClient();
  ~DownloadClient();

  // The body of a 200 answer into the open descriptor `fd`.
  base::Status Fetch(const base::Context& ctx, const std::string& url, int fd);

 private:
  std::shared_ptr<clients::rererora::client::HttpClient> http_;
};
DownloadClient& DefaultDownloadClient();

base::Result<ResolvedSource> ResolveSource(const std::string& url);
std::vector<std::string> splitPath(std::string_view path);

base::Result<FetchedSource> fetchSourceRoot(const base::Context& ctx,
                                            DownloadClient& client,
                                            const ResolvedSource& src);

// A temporary file ".import_skill_download_*<suffix>" in the scratch folder
// holding the body of `url`, locked while it lives.
struct DownloadedFile {
  std::string Path;
  Cleanup Clean;
};
base::Result<DownloadedFile> downloadURLToTempFile(const base::Context& ctx,
                                                   DownloadClient& client,
                                                   const std::string& url,
                                                   const std::string& suffix);
base::Result<FetchedSource> downloadSkillArchive(const base::Context& ctx,
                                                 DownloadClient& client,
                                                 const std::string& url);
base::Result<FetchedSource> downloadSkillArchiveWithFallbacks(
    const base::Context& ctx, DownloadClient& client,
    const std::vector<std::string>& urls);
base::Result<FetchedSource> downloadGitHubRepoTarball(
    const base::Context& ctx, DownloadClient& client,
    const ResolvedSource& src);

// Unpacks a zip into a new ".import_skill_unzip_*" directory of the scratch
// folder, removed when the result goes; on failure nothing is left.
base::Result<base::Scratch> unzipSkillArchive(const std::string& zip_path);

// The skills below `root` (the root itself when it holds SKILL.md),
// restricted to `requested` when that is not empty after trimming.
base::Result<std::vector<Item>> DiscoverSkills(const std::string& root,
                                               const std::string& requested);
base::Result<Item> buildSkillItem(const std::string& skill_dir);

bool fileExists(const std::string& path);
bool dirExists(const std::string& path);

// Every scratch folder and file of the imports lives in this folder of the
// default workspace, which only Halvorn makes, so that the sweep of what
// killed imports left never meets a file of the user's; each is named with
// the prefix and held locked by its process while it lives.
inline constexpr char kImportScratchDir[] = ".halvorn-imports";
inline constexpr char kImportScratchPrefix[] = ".import_skill_";

// A private directory "<prefix><random>" in the scratch folder of the default
// workspace, removed with everything in it when the result goes.
base::Result<base::Scratch> MakeWorkspaceTempDir(const std::string& prefix);
// Removes the import scratch that processes killed mid-import left (that of
// live ones stays); returns how many.
size_t RemoveStaleImportScratch();

}  // namespace halvorn::apis::service::skill
