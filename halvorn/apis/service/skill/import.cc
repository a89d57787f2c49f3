/*
 * Installs skills fetched from a URL or from the skill square into a skill tree. A source is
 * resolved and fetched, its skills are found and hashed, their metadata is written beside them,
 * and the result is put in place while the skills' names are locked, so that the conflict check
 * still holds when the files land. installImportedSkills does this for single sources; a square
 * group is instead built whole in a temporary directory and renamed into place. Afterwards,
 * kSecurityCacheNone leads to finished "safe" task rows, and other cache modes go through the
 * hooks to scanning and categorisation.
 */
#include "halvorn/apis/service/skill/import.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "halvorn/apis/service/skill/categorize.h"
#include "halvorn/apis/service/skill/names.h"
#include "halvorn/apis/service/skill/security.h"
#include "halvorn/apis/service/skill/sources.h"
#include "halvorn/apis/webservice/error/api_error.h"
#include "halvorn/clients/cloudconsole/skill_square.h"
#include "halvorn/clients/security/security.h"
#include "halvorn/infra/appdb/appdb.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/skill/catalogue.h"
#include "halvorn/mods/skill/locks.h"
#include "halvorn/mods/skill/roots.h"
#include "halvorn/mods/skill/types/sectask.h"

namespace halvorn::apis::service::skill {

namespace fs = std::filesystem;
namespace ms = mods::skill;
namespace cc = clients::cloudconsole;
using namespace std::chrono_literals;

namespace {

std::string ParentDir(const std::string& path) {
  return fs::path(base::CleanPath(path)).parent_path().string();
}

base::Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::PathError("mkdir", dir, ec.value()));
  return base::Ok();
}

ImportHooks DefaultHooks() {
  return {
      .start_scans = startSkillSecurityScans,
      .submit_categories = SubmitCategoryRequestsAsync,
  };
}

// Allocated once and not freed, so no destructor runs at exit while another thread may still use a
// hook. Tests assign through the returned reference without a lock, so swap hooks only while no
// import runs.
ImportHooks& Hooks() {
  static ImportHooks* hooks = new ImportHooks(DefaultHooks());
  return *hooks;
}

base::Status CopyFile(const std::string& src, const std::string& dst,
                      mode_t mode) {
  // O_NOFOLLOW makes the open fail if the source has become a link since CopySkillDir looked at it
  // with lstat.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return base::Fail(base::PathError("open", src, errno));
  // Replace, never write through: a link at the destination is removed.
  ::unlink(dst.c_str());
  // Set-user-ID and similar bits are dropped, and the owner can read and write whatever the source
  // allowed: 0444 asks for 0644, before the umask.
  int out =
      ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
             (mode & 0777) | 0600);
  if (out < 0) {
    // Saved first, as close may overwrite errno.
    int err = errno;
    ::close(in);
    return base::Fail(base::PathError("open", dst, err));
  }
  char buf[64 * 1024];
  base::Status st = base::Ok();
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = base::Fail(base::PathError("read", src, errno));
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than offered, so off moves by what was taken. The break on error
    // leaves just this inner loop; the check of st after it ends the outer one.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        st = base::Fail(base::PathError("write", dst, errno));
        break;
      }
      off += w;
    }
    if (!st) break;
  }
  ::close(in);
  // close runs whatever st holds, as it can report a write error that was put off, but its error
  // counts only when nothing failed earlier.
  if (::close(out) != 0 && st)
    st = base::Fail(base::PathError("close", dst, errno));
  return st;
}

}  // namespace

ImportHooks& ImportHooksForTest() { return Hooks(); }
void ResetImportHooks() { Hooks() = DefaultHooks(); }

base::Status CopySkillDir(const std::string& src, const std::string& dst) {
  struct stat st {};
  // lstat looks at the entry itself, so a link to a directory is removed here too; otherwise the
  // copy would go through it into another tree. A directory already there is kept and merged into,
  // hence EEXIST passes below.
  if (::lstat(dst.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlink(dst.c_str()) != 0) {
      return base::Fail(base::PathError("remove", dst, errno));
    }
  }
  if (::mkdir(dst.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(base::PathError("mkdir", dst, errno));
  }
  std::error_code ec;
  std::vector<std::string> names;
  // Names are collected before anything is copied, so the directory handle is closed before the
  // recursion starts, and sorting makes the order the same on each run.
  for (fs::directory_iterator it(src, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(base::PathError("readdir", src, ec.value()));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string s = src + "/" + n;
    const std::string d = dst + "/" + n;
    // Links, sockets and other special files match neither branch below and are passed over.
    if (::lstat(s.c_str(), &st) != 0) {
      return base::Fail(base::PathError("lstat", s, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      TRY_STATUS(CopySkillDir(s, d));
    } else if (S_ISREG(st.st_mode)) {
      TRY_STATUS(CopyFile(s, d, st.st_mode));
    }
  }
  return base::Ok();
}

base::Status startImportScans(const base::Context& ctx,
                              std::vector<Item>& items,
                              const std::string& cache_mode) {
  // If scans cannot be started, the error returns before any categorisation is requested. Reading
  // the rows back only improves the reply: with no database or a failed lookup the items keep the
  // security state they had, and the import still succeeds.
  if (auto st = Hooks().start_scans(ctx, items, cache_mode); !st) {
    return base::Fail(
        base::Wrap(std::move(st).error(), "start security scan failed"));
  }
  Hooks().submit_categories(ctx, items);
  // The reply shows each skill's scan as it now stands: waiting, mostly.
  auto db = infra::appdb::DB();
  if (!db) return base::Ok();
  auto rows = ms::types::NewSecTaskStore(db).GetLatestTasksBySkillNames(
      ctx, skillNamesFromItems(items));
  if (!rows) return base::Ok();
  for (auto& item : items) {
    if (auto it = rows->find(item.Name); it != rows->end()) {
      item.Security = ms::types::SecurityInfoFromTask(it->second);
    }
  }
  return base::Ok();
}

// ---- Trusted rows and the square refresh.

base::Status createTrustedSecTasks(const base::Context& ctx,
                                   const std::vector<Item>& items) {
  // Without a database there is nowhere to record the rows, and that counts as success.
  auto db = infra::appdb::DB();
  if (items.empty() || !db) return base::Ok();
  auto store = ms::types::NewSecTaskStore(db);
  for (const auto& i : items) {
    ms::types::SecTask t;
    t.TaskID = buildLocalTaskID(i.Name);
    t.SkillName = i.Name;
    t.SkillPath = i.Path;
    t.ContentSHA256 = i.ContentSha256;
    t.Status = "done";
    t.Confidence = "safe";
    t.Describe = "trusted source, security scan skipped";
    if (auto st = store.CreateTask(ctx, &t); !st) {
      return base::Fail(
          base::Wrap(std::move(st).error(),
                     fmt::format("create trusted sec task for {}", i.Name)));
    }
  }
  return base::Ok();
}

base::Status syncSkillStatusFromSquare(const base::Context& ctx) {
  auto local = ms::ListGroupedSkills(ctx, "");
  if (!local) {
    return base::Fail(
        base::Wrap(std::move(local).error(), "list local skills failed"));
  }
  TRY(auto reply, cc::ListSkills(ctx, {}, ms::SkillListToMap(*local)));
  (void)reply;  // made for its effect: the square cache
  return base::Ok();
}

base::Status syncSkillStatusFromSquareWithRetry(const base::Context& ctx,
                                                int attempts) {
  // Zero or a negative count still makes one attempt, so last is set by the time the final error
  // wraps it.
  attempts = std::max(attempts, 1);
  base::Error last;
  for (int n = 1; n <= attempts; ++n) {
    auto st = syncSkillStatusFromSquare(ctx);
    if (st) return st;
    last = st.error();
    infra::dlog::APP(ctx).Warn(fmt::format(
        "sync skill status from square failed, attempt {}/{}, err: {}", n,
        attempts, last.message()));
    // There is no pause after the last attempt: three attempts wait twice, 4 seconds in all.
    // WaitFor returning true means the context ended, and its own error is returned in place of
    // the last sync error.
    if (n < attempts && ctx.WaitFor(2s)) {
      return base::Fail(*ctx.Err());
    }
  }
  return base::Fail(base::Wrap(
      last,
      fmt::format("sync skill status from square failed after {} attempts",
                  attempts)));
}

// ---- The common installation.

base::Result<std::vector<Item>> installImportedSkills(
    const base::Context& ctx, const std::string& root,
    const std::string& requested, const installOptions& opts) {
  TRY(auto discovered, DiscoverSkills(root, requested));
  auto items = ms::dedupeSkillItems(std::move(discovered));
  if (auto st = MakeDirs(opts.installPath); !st) {
    return base::Fail(base::Wrap(std::move(st).error(), "create install path"));
  }
  std::vector<Item> installed;
  // Duplicates are dropped before locking. The name check and the copies share one lock, so
  // another import of the same names cannot slip in between, and a refused name stops the whole
  // batch before the first file is copied.
  auto locked = ms::WithSkillNamesLocked(
      skillNamesFromItems(items), [&]() -> base::Status {
        TRY_STATUS(ensureImportableSkillNames(
            base::TrimmedUnicodeSpace(opts.metadata.GroupName), items,
            opts.overwrite, opts.scope));
        for (auto item : items) {
          const std::string dir = ParentDir(item.Path);
          // Taken before writeSkillMetadata touches the directory, since the metadata has to carry
          // this value. The metadata goes into the fetched copy first, so that CopySkillDir brings
          // it along with the other files.
          auto sha = clients::security::ContentSha256(dir);
          if (!sha) {
            return base::Fail(base::Wrap(std::move(sha).error(),
                                         "compute content sha256 failed"));
          }
          Metadata meta = opts.metadata;
          meta.ContentSha256 = *sha;
          TRY_STATUS(ms::writeSkillMetadata(dir, meta));
          const std::string dest = ms::JoinPath(opts.installPath, item.Name);
          TRY_STATUS(CopySkillDir(dir, dest));
          // From here on Path is the installed directory, no longer the skill file that discovery
          // reported.
          item.Path = dest;
          item.ContentSha256 = *sha;
          item.Scope = opts.scope;
          item.Source = opts.source;
          item.Enabled = opts.enableByDefault;
          item.Version = base::TrimmedUnicodeSpace(opts.metadata.Version);
          installed.push_back(std::move(item));
        }
        return base::Ok();
      });
  TRY_STATUS(locked);
  // Runs after the name locks are released. A failed square refresh is just logged, because the
  // skills are already installed; a failure to write rows or start scans is returned.
  if (opts.cacheMode == kSecurityCacheNone) {
    if (auto st = createTrustedSecTasks(ctx, installed); !st) {
      return base::Fail(
          base::Wrap(std::move(st).error(), "create trusted sec tasks failed"));
    }
    if (opts.refreshStatus) {
      if (auto st = syncSkillStatusFromSquare(ctx); !st) {
        infra::dlog::APP(ctx).Warn(
            fmt::format("sync skill status failed: {}", st.error().message()));
      }
    }
  } else {
    TRY_STATUS(startImportScans(ctx, installed, opts.cacheMode));
  }
  return installed;
}

// ---- URL imports.

namespace {

struct FetchedURL {
  ResolvedSource src;
  FetchedSource fetched;
};

base::Result<FetchedURL> ResolveAndFetch(const base::Context& ctx,
                                         const std::string& url) {
  TRY(ResolvedSource src, ResolveSource(url));
  TRY(FetchedSource fetched,
      fetchSourceRoot(ctx, DefaultDownloadClient(), src));
  return FetchedURL{std::move(src), std::move(fetched)};
}

}  // namespace

base::Result<std::vector<Item>> ImportSkillFromURL(const base::Context& ctx,
                                                   const std::string& url,
                                                   bool overwrite,
                                                   const std::string& /*scope*/,
                                                   const Metadata& meta) {
  // Resolved apart from the fetch because Kind settles the options below before anything is
  // downloaded.
  TRY(ResolvedSource src, ResolveSource(url));
  installOptions o;
  o.sourceURL = url;
  o.overwrite = overwrite;
  o.metadata = meta;
  o.refreshStatus = true;
  // Every URL is an outside source: it lands disabled in the user tree and
  // is scanned. An object-storage archive is no exception (anyone can put
  // one there); only the square's own imports are trusted. The user tree is
  // then where the conflict rule and any overwrite apply and the scope the
  // skill is reported with, whatever scope was asked for: an import from a
  // URL never replaces a global skill.
  o.scope = ms::kScopeProject;
  o.installPath = ms::JoinPath(ms::UserDisabledSkillDir(), ms::kSourceUser);
  o.enableByDefault = false;
  o.source = ms::kSourceUser;
  o.cacheMode =
      src.Kind == kKindClawHub ? kSecurityCacheBySlug : kSecurityCacheByHash;
  // The skill name found while resolving the URL is handed to discovery for these two kinds; other
  // kinds pass an empty name.
  std::string requested;
  if (src.Kind == kKindGitHub || src.Kind == kKindSkillsSite) {
    requested = src.SkillName;
  }
  TRY(FetchedSource fetched,
      fetchSourceRoot(ctx, DefaultDownloadClient(), src));
  return installImportedSkills(ctx, fetched.Root, requested, o);
}

// The caller vouches for the URL: its skills are enabled at once and recorded as "safe" without a
// scan, whatever kind of source it resolves to.
base::Result<std::vector<Item>> importSkillFromURLToGlobal(
    const base::Context& ctx, const std::string& url,
    const std::string& install_dir, bool overwrite, const Metadata& meta) {
  TRY(FetchedURL f, ResolveAndFetch(ctx, url));
  installOptions o;
  o.installPath = install_dir;
  o.sourceURL = url;
  o.overwrite = overwrite;
  o.metadata = meta;
  o.enableByDefault = true;
  o.source = ms::kSourceOfficial;
  o.cacheMode = kSecurityCacheNone;
  o.scope = ms::kScopeGlobal;
  o.refreshStatus = false;
  return installImportedSkills(ctx, f.fetched.Root, "", o);
}

// ---- Square imports.

namespace {

base::Result<std::vector<Item>> importSingleSkillFromSquareDetail(
    const base::Context& ctx, const cc::SkillDetail& d, bool overwrite,
    bool refresh_status, const std::string& scope,
    const std::string& install_path) {
  TRY(FetchedURL f, ResolveAndFetch(ctx, d.ZipStovikUrl));
  installOptions o;
  o.installPath = install_path;
  o.sourceURL = d.ZipStovikUrl;
  o.overwrite = overwrite;
  o.metadata.Version = base::TrimmedUnicodeSpace(d.Version);
  o.metadata.VarnelInternalOnly = d.InternalOnly;
  o.enableByDefault = true;
  o.source = ms::kSourceOfficial;
  o.cacheMode = kSecurityCacheNone;
  o.scope = scope;
  o.refreshStatus = refresh_status;
  return installImportedSkills(ctx, f.fetched.Root, "", o);
}

base::Result<std::vector<Item>> importSkillGroupFromSquareDetail(
    const base::Context& ctx, const cc::SkillDetail& d, bool overwrite,
    bool refresh_status, const std::string& scope,
    const std::string& install_path) {
  const std::string group = d.SkillName;
  // The name becomes a folder name under both the temporary and the final directory, so it is
  // checked before either path is built.
  if (!validSkillName(group)) {
    return base::Fail(CodedError(
        kCodeInvalidName, fmt::format("invalid skill group name: {}", group)));
  }
  if (d.EmbeddedSkills.empty()) {
    return base::Failf("skill group {} has no embedded skills", group);
  }
  if (auto st = MakeDirs(install_path); !st) {
    return base::Fail(
        base::Wrap(std::move(st).error(), "create target parent failed"));
  }
  auto tmp = MakeWorkspaceTempDir(".import_skill_group_");
  if (!tmp) {
    return base::Fail(
        base::Wrap(std::move(tmp).error(), "create tmp dir failed"));
  }
  const std::string group_dir = tmp->fd_path() + "/" + group;
  if (::mkdir(group_dir.c_str(), 0755) != 0) {
    return base::Fail(base::Wrap(base::PathError("mkdir", group_dir, errno),
                                 "create tmp group dir failed"));
  }
  const std::string version = base::TrimmedUnicodeSpace(d.Version);
  {
    Metadata gm;
    gm.GroupVersion = version;
    TRY_STATUS(ms::writeSkillMetadata(group_dir, gm));
  }
  // Follows from the target tree, unlike the single import, which sets enabled outright.
  const bool enabled = ms::parseSkillEnable(install_path);
  std::vector<Item> members;
  for (const auto& es : d.EmbeddedSkills) {
    const std::string url = base::TrimmedUnicodeSpace(es.ZipStovikUrl);
    if (url.empty()) {
      return base::Failf(
          "skill group {} has embedded skill with empty stovik url", group);
    }
    TRY(ResolvedSource src, ResolveSource(url));
    // Checked before the fetch. Members end up recorded as "safe" without a scan, so a listed URL
    // of another kind fails the whole group.
    if (src.Kind != kKindStovik) {
      return base::Failf("skill only supports stovik urls: {}", url);
    }
    TRY(FetchedSource fetched,
        fetchSourceRoot(ctx, DefaultDownloadClient(), src));
    TRY(auto found, DiscoverSkills(fetched.Root, ""));
    // None is refused as well as two, since the square's entry is matched to found[0].
    if (found.size() != 1) {
      return base::Failf(
          "skill group url must contain exactly one skill, url: {}", url);
    }
    Item m = found[0];
    const std::string dir = ParentDir(m.Path);
    auto sha = clients::security::ContentSha256(dir);
    if (!sha) {
      return base::Fail(base::Wrap(
          std::move(sha).error(),
          fmt::format("compute content sha256 failed for {}", m.Name)));
    }
    Metadata mm;
    // The member keeps the version discovered with it, while the group's version comes from the
    // square.
    mm.Version = base::TrimmedUnicodeSpace(m.Version);
    mm.ContentSha256 = *sha;
    mm.GroupName = group;
    mm.GroupVersion = version;
    TRY_STATUS(ms::writeSkillMetadata(dir, mm));
    if (auto st = CopySkillDir(dir, group_dir + "/" + m.Name); !st) {
      return base::Fail(base::Wrap(
          std::move(st).error(), fmt::format("copy skill {} failed", m.Name)));
    }
    // Runs the fetch's own cleanup as soon as the files are copied instead of after the whole
    // group; nothing below reads dir.
    fetched.Clean.Run();
    // Still the temporary location; it is rewritten once the rename has succeeded.
    m.Path = group_dir + "/" + m.Name + "/" + ms::kSkillFile;
    m.Scope = scope;
    m.Source = ms::kSourceOfficial;
    m.Enabled = enabled;
    m.Version = base::TrimmedUnicodeSpace(m.Version);
    m.ContentSha256 = *sha;
    m.GroupName = group;
    m.GroupVersion = version;
    m.DisplayName = base::TrimmedUnicodeSpace(es.Name);
    m.Description = base::TrimmedUnicodeSpace(m.Description);
    members.push_back(std::move(m));
  }
  // The count is compared with the square's list: three entries with two sharing a name leave two
  // members, and the group is refused. Those two would already have been merged into one folder by
  // CopySkillDir.
  const size_t listed = d.EmbeddedSkills.size();
  members = ms::dedupeSkillItems(std::move(members));
  if (members.size() < listed) {
    return base::Failf("duplicate skill names in group {}", group);
  }
  const std::string final_dir = ms::JoinPath(install_path, group);
  TRY_STATUS(ms::WithSkillNamesLocked(
      skillNamesFromItems(members), [&]() -> base::Status {
        TRY_STATUS(
            ensureImportableSkillNames(group, members, overwrite, scope));
        // Downloads and copies are finished by now, so the lock covers just the conflict check and
        // this rename, which brings in the group in one step. It needs both paths on one
        // filesystem, and final_dir absent or an empty directory at this moment.
        if (::rename(group_dir.c_str(), final_dir.c_str()) != 0) {
          return base::Fail(
              base::Wrap(base::PathError("rename", group_dir, errno),
                         "install skill group failed"));
        }
        for (auto& m : members) {
          m.Path = final_dir + "/" + m.Name + "/" + ms::kSkillFile;
        }
        return base::Ok();
      }));
  // Comes after the rename because the rows store the members' final paths.
  if (auto st = createTrustedSecTasks(ctx, members); !st) {
    return base::Fail(
        base::Wrap(std::move(st).error(), "create trusted sec tasks failed"));
  }
  if (refresh_status) {
    if (auto st = syncSkillStatusFromSquare(ctx); !st) {
      infra::dlog::APP(ctx).Warn(
          fmt::format("sync skill status failed: {}", st.error().message()));
    }
  }
  Item g;
  g.Name = group;
  g.Description = base::TrimmedUnicodeSpace(d.Description);
  g.Path = final_dir;
  g.Scope = scope;
  g.Source = ms::kSourceOfficial;
  g.Enabled = enabled;
  g.VarnelInternalOnly = d.InternalOnly;
  g.Version = d.Version;
  g.GroupVersion = d.Version;
  g.DisplayName = base::TrimmedUnicodeSpace(d.Name);
  g.Icon = base::TrimmedUnicodeSpace(d.Icon);
  g.Remark = base::TrimmedUnicodeSpace(d.Remark);
  g.SkillCode = base::TrimmedUnicodeSpace(d.Code);
  // Starts as an array, so a group without labels yields [] and not null.
  base::OrderedJson labels = base::OrderedJson::array();
  for (const auto& l : d.Labels) {
    labels.push_back({{"labelCode", l.LabelCode}, {"labelName", l.LabelName}});
  }
  g.Labels = std::move(labels);
  g.AuthorInfo = {{"authorId", d.Author.AuthorId},
                  {"authorName", d.Author.AuthorName}};
  g.InstallStatus = cc::kInstalled;
  g.IsCombinationSkill = true;
  g.GroupName = group;
  for (const auto& m : members) {
    ms::types::EmbeddedSkill es;
    es.Name = m.Name;
    es.Description = m.Description;
    g.EmbeddedSkills.push_back(std::move(es));
  }
  return std::vector<Item>{std::move(g)};
}

}  // namespace

base::Result<std::vector<Item>> ImportSkillFromSquare(
    const base::Context& ctx, const std::string& code_text, bool overwrite,
    bool refresh_status, const std::string& scope_text,
    const std::string& install_path) {
  const std::string code = base::TrimmedUnicodeSpace(code_text);
  if (code.empty()) return base::Fail("skill code is required");
  // Anything but the global scope, an empty or unknown text included, becomes project.
  const std::string scope =
      scope_text == ms::kScopeGlobal ? ms::kScopeGlobal : ms::kScopeProject;
  TRY(auto detail, cc::GetSkillDetail(ctx, {.SkillCode = code}, {}));
  // The square's own record decides the path: a combination is fetched as one archive per member,
  // a single skill as one archive in all.
  if (detail.Result.IsCombinationSkill) {
    return importSkillGroupFromSquareDetail(
        ctx, detail.Result, overwrite, refresh_status, scope, install_path);
  }
  return importSingleSkillFromSquareDetail(ctx, detail.Result, overwrite,
                                           refresh_status, scope, install_path);
}

}  // namespace halvorn::apis::service::skill
