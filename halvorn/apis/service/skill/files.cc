/*
 * Lists, reads, zips and deletes the files of a skill directory. Listing and zipping share one
 * recursive walk that records links without following them, so both work from the same set of
 * entries. A relative path from a caller is first normalised as text and then, if something exists
 * there, checked by its real location. Downloading and deleting look the skill up by name in the
 * current listing. Deletion does so under the skill's name lock and ends the scan records before
 * it touches the directory.
 */
#include "halvorn/apis/service/skill/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/fd.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8_locale.h"
#include "halvorn/apis/service/skill/archive.h"
#include "halvorn/apis/webservice/error/api_error.h"
#include "halvorn/infra/appdb/appdb.h"
#include "halvorn/mods/skill/catalogue.h"
#include "halvorn/mods/skill/category.h"
#include "halvorn/mods/skill/locks.h"
#include "halvorn/mods/skill/roots.h"
#include "halvorn/mods/skill/types/sectask.h"

namespace halvorn::apis::service::skill {

namespace fs = std::filesystem;
namespace ms = mods::skill;
using webservice::error::FailAPI;

namespace {

// One non-directory found by Walk. `st` comes from lstat, so for a link it describes the link and
// not its target.
struct WalkEntry {
  std::string rel;  // "/"-separated
  std::string abs;
  struct stat st {};
};

// Every entry that is not a directory, lexical order; links not followed.
base::Status Walk(const std::string& root, const std::string& rel,
                  std::vector<WalkEntry>& out) {
  // `rel` is empty only for the root itself; the distinction keeps a stray slash out of the paths.
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Fail(base::PathError("open", dir, ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, which can end the loop without an
  // error being seen. Without this check a half-read directory would pass for a complete one.
  if (ec) return base::Fail(base::PathError("readdir", dir, ec.value()));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    WalkEntry e;
    e.rel = rel.empty() ? n : rel + "/" + n;
    e.abs = root + "/" + e.rel;
    if (::lstat(e.abs.c_str(), &e.st) != 0)
      return base::Fail(base::PathError("lstat", e.abs, errno));
    // lstat does not report a link to a directory as a directory, so such a link is recorded as an
    // entry and cannot lead the recursion in circles or out of the root. Empty directories leave
    // no entry.
    if (S_ISDIR(e.st.st_mode)) {
      TRY_STATUS(Walk(root, e.rel, out));
    } else {
      out.push_back(std::move(e));
    }
  }
  return base::Ok();
}

// Widens the seconds before multiplying and cuts the nanoseconds down to whole milliseconds: 5 s
// and 1,999,999 ns give 5001.
int64_t MtimeMs(const struct stat& st) {
  return int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// An empty HOME counts as unset, and then the effective user's passwd entry is used. Returns ""
// when neither gives a directory, which the caller has to check.
std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
    return pw->pw_dir;
  }
  return "";
}

// Cleaning comes first because parent_path of "a/b/" is "a/b"; without the trailing slash it is
// "a".
std::string ParentOf(const std::string& path) {
  return fs::path(base::CleanPath(path)).parent_path().string();
}

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_write_free)>;

}  // namespace

base::Result<SkillFileList> ListSkillFiles(const std::string& skill_dir) {
  std::vector<WalkEntry> entries;
  TRY_STATUS(Walk(base::CleanPath(skill_dir), "", entries));
  SkillFileList out;
  for (const auto& e : entries) {
    out.Files.push_back(e.rel);
    // Starts from 0, so a skill without files keeps 0. A link counts with its own modification
    // time.
    out.UpdatedAt = std::max(out.UpdatedAt, MtimeMs(e.st));
  }
  // The walk sorts names within one directory, which differs from sorting whole paths: it yields
  // "a/b" before "a.txt", while here "a.txt" comes first because "." sorts before "/". Only a
  // kSkillFile at the top level is moved to the front; one in a subdirectory sorts like other
  // files.
  std::stable_sort(out.Files.begin(), out.Files.end(),
                   [](const std::string& a, const std::string& b) {
                     const bool sa = a == ms::kSkillFile;
                     const bool sb = b == ms::kSkillFile;
                     if (sa != sb) return sa;
                     return a < b;
                   });
  return out;
}

base::Result<std::vector<mods::skill::types::EmbeddedSkill>>
ListEmbeddedSkillFiles(const mods::skill::types::Item& item) {
  std::vector<mods::skill::types::EmbeddedSkill> out;
  if (!item.IsCombinationSkill) return out;
  // Works on a copy of each member, as `item` is const. One member whose directory cannot be
  // listed fails the whole call.
  for (auto es : item.EmbeddedSkills) {
    TRY(auto files, ListSkillFiles(ParentOf(es.SkillPath)));
    es.Files = std::move(files.Files);
    out.push_back(std::move(es));
  }
  return out;
}

// Backslashes are replaced before cleaning so that the later tests see one separator: `..\x`
// becomes "../x" and is refused. The check is on text alone and knows nothing of links, which
// ReadSkillFile handles.
base::Result<std::string> normalizeSkillRelativePath(const std::string& text) {
  const std::string trimmed =
      base::TrimmedUnicodeSpace(base::ReplaceAll(text, "\\", "/"));
  const std::string clean = base::CleanPath(trimmed);
  if (clean == ".") return base::Fail("skill file path is required");
  if (clean.starts_with("/") || clean == ".." || clean.starts_with("../") ||
      clean.find("/../") != std::string::npos) {
    return base::Fail("invalid skill file path");
  }
  return clean;
}

base::Result<std::string> ReadSkillFile(const std::string& skill_dir,
                                        const std::string& rel_path) {
  TRY(auto rel, normalizeSkillRelativePath(rel_path));
  const std::string path = ms::JoinPath(skill_dir, rel);
  // A link inside the skill must not hand out a file from elsewhere.
  std::error_code ec;
  // symlink_status does not follow the last link, so a dangling link still counts as existing and
  // gets the location check. A path with nothing there skips it and leaves the error to ReadFile.
  if (fs::exists(fs::symlink_status(path, ec)) &&
      !base::RealPathBelow(path, skill_dir)) {
    return base::Fail("invalid skill file path");
  }
  return base::ReadFile(path);
}

base::Result<std::string> resolveSkillDownloadDirectory(
    const std::string& text) {
  const std::string dir(base::TrimUnicodeSpace(text));
  if (dir.empty()) {
    const std::string home = HomeDir();
    if (home.empty()) {
      return base::Fail(
          base::WrapAs(base::Error("$HOME is not defined"),
                       "resolve home directory failed: $HOME is not defined"));
    }
    return ms::JoinPath(home, "Downloads");
  }
  std::error_code ec;
  // A relative directory is taken from the process's working directory. The path need not exist
  // yet, and "~" is not expanded.
  auto abs = fs::absolute(dir, ec);
  if (ec) return base::Fail(base::PathError("abs", dir, ec.value()));
  return base::CleanPath(abs.string());
}

base::Status writeSkillZipToFile(const std::string& skill_dir,
                                 const std::string& archive_path) {
  // Has to stay alive while entry names are being written, hence its place at the top of the
  // function.
  const base::Utf8ArchiveNames utf8_names;  // names stored flagged as UTF-8
  const int fd = ::open(archive_path.c_str(),
                        O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return base::Fail(base::Wrap(base::PathError("open", archive_path, errno),
                                 "create zip file failed"));
  }
  // libarchive does not close a descriptor handed to archive_write_open_fd, so the paths below
  // close `fd` themselves.
  ArchivePtr a(archive_write_new(), archive_write_free);
  // The message belongs to the archive handle, so it is copied into an Error while the handle
  // still exists. The string can be null, hence the fallback text.
  auto archive_error = [&](const char* what) {
    return base::Error(std::string(what) + ": " +
                       (archive_error_string(a.get())
                            ? archive_error_string(a.get())
                            : "archive error"));
  };
  // The order matters: the "zip:" option is addressed to the format set just before it, and both
  // must be in place before the archive is opened.
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:compression=deflate") !=
          ARCHIVE_OK ||
      archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
    base::Error err = archive_error("create zip writer failed");
    ::close(fd);
    return base::Fail(std::move(err));
  }
  // A file's bytes go in piece by piece: a skill's files may be large.
  std::vector<char> buf(64 * 1024);
  // Copies exactly the size announced in the entry's header. With full reads, 150,000 bytes go in
  // as 65,536, 65,536 and 18,928. Bytes appended to the file meanwhile are left out.
  auto copy_in = [&](const base::Fd& file, uint64_t size,
                     const std::string& path) -> base::Status {
    while (size > 0) {
      TRY(size_t n, base::ReadSome(file.get(), buf.data(),
                                   std::min<uint64_t>(buf.size(), size), path));
      // The end came before the announced size; the header is already written, so the entry could
      // not be completed truthfully.
      if (n == 0) return base::Failf("read {}: shrank while zipped", path);
      if (archive_write_data(a.get(), buf.data(), n) < 0)
        return base::Fail(archive_error("copy file into zip failed"));
      size -= n;
    }
    return base::Ok();
  };
  // Gathered in a lambda so that an early return on failure still reaches the closing steps below.
  auto write_all = [&]() -> base::Status {
    std::vector<WalkEntry> entries;
    TRY_STATUS(Walk(base::CleanPath(skill_dir), "", entries));
    for (const auto& e : entries) {
      std::unique_ptr<archive_entry, decltype(&archive_entry_free)> h(
          archive_entry_new(), archive_entry_free);
      archive_entry_set_pathname(h.get(), e.rel.c_str());
      archive_entry_set_mtime(h.get(), e.st.st_mtim.tv_sec,
                              e.st.st_mtim.tv_nsec);
      // The mask keeps the permission bits and drops the file type, which is set separately below.
      archive_entry_set_perm(h.get(), e.st.st_mode & 07777);
      base::Fd file;
      uint64_t size = 0;
      if (S_ISLNK(e.st.st_mode)) {
        // Kept as a link: the archive never carries a file from outside.
        char target[4096];
        // readlink writes no terminating zero, so the target is built from the returned length.
        const ssize_t n = ::readlink(e.abs.c_str(), target, sizeof target);
        if (n < 0) return base::Fail(base::PathError("readlink", e.abs, errno));
        archive_entry_set_filetype(h.get(), AE_IFLNK);
        archive_entry_set_symlink(h.get(), std::string(target, n).c_str());
        archive_entry_set_size(h.get(), 0);
      } else {
        // Never a link swapped in meanwhile, never a pipe that blocks.
        file.Reset(::open(e.abs.c_str(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!file.valid())
          return base::Fail(base::PathError("open", e.abs, errno));
        // The size and type come from the opened descriptor, not from the walk's earlier lstat,
        // because the file may have been replaced in between.
        struct stat st {};
        if (::fstat(file.get(), &st) != 0)
          return base::Fail(base::PathError("stat", e.abs, errno));
        // A pipe opened with O_NONBLOCK gets this far without waiting for a writer and is refused
        // here, which fails the whole archive.
        if (!S_ISREG(st.st_mode))
          return base::Failf("{}: not a regular file", e.abs);
        size = static_cast<uint64_t>(st.st_size);
        archive_entry_set_filetype(h.get(), AE_IFREG);
        archive_entry_set_size(h.get(), static_cast<la_int64_t>(size));
      }
      if (archive_write_header(a.get(), h.get()) != ARCHIVE_OK)
        return base::Fail(archive_error("create zip entry failed"));
      // Data may only follow its entry's header. For a link `file` was never opened, so no data is
      // written.
      if (file.valid()) TRY_STATUS(copy_in(file, size, e.abs));
    }
    return base::Ok();
  };
  base::Status walked = write_all();
  // Closing writes the zip's central directory, so a failure here means an unusable archive even
  // if the entries went in. Its message is taken before the handle is freed.
  const int closed = archive_write_close(a.get());
  base::Error close_err = closed != ARCHIVE_OK
                              ? archive_error("close zip writer failed")
                              : base::Error();
  ::close(fd);
  // The walk's error goes first, being the earlier cause; a close error is reported only when the
  // entries were written.
  if (!walked) return walked;
  if (closed != ARCHIVE_OK) return base::Fail(std::move(close_err));
  return base::Ok();
}

base::Result<std::string> DownloadSkillToLocal(const base::Context& ctx,
                                               const std::string& name,
                                               const std::string& directory) {
  // The target is resolved before the skills are listed, but the directory is created only once
  // the skill is found and its name accepted.
  TRY(auto target_dir, resolveSkillDownloadDirectory(directory));
  TRY(auto items, ms::ListGroupedSkills(ctx, ""));
  auto it = std::find_if(items.begin(), items.end(),
                         [&](const auto& i) { return i.Name == name; });
  if (it == items.end()) {
    return FailAPI(kCodeSkillNotFound, "",
                   base::Error("skill not found: " + name));
  }
  // The name comes from the skill's own header: it must stay one file name.
  if (it->Name == "." || it->Name == ".." ||
      it->Name.find_first_of("/\\") != std::string::npos) {
    return base::Fail("invalid skill name for an archive: " +
                      base::QuoteText(it->Name));
  }
  const std::string skill_dir = ms::GetSkillDir(*it);
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) {
    return FailAPI(kCodeCommon, "",
                   base::Wrap(base::PathError("mkdir", target_dir, ec.value()),
                              "create download directory failed"));
  }
  const std::string archive = ms::JoinPath(target_dir, it->Name + ".zip");
  TRY_STATUS(writeSkillZipToFile(skill_dir, archive));
  return archive;
}

base::Status CancelInProgressSecurityTasksForSkill(const base::Context& ctx,
                                                   const std::string& name,
                                                   const std::string& sha) {
  const std::string wanted(base::TrimUnicodeSpace(name));
  // This check precedes the one for an open store, so an empty name fails even when there is no
  // store.
  if (wanted.empty()) return base::Fail("skill name is required");
  auto db = infra::appdb::DB();
  if (!db) return base::Ok();
  return mods::skill::types::NewSecTaskStore(db).MarkTasksDeletedBySkillName(
      ctx, wanted, std::string(base::TrimUnicodeSpace(sha)),
      "security scan canceled: skill deleted by user");
}

base::Result<bool> DeleteSkill(const base::Context& ctx,
                               const std::string& name) {
  bool deleted = false;
  // The lock covers the listing as well as the removal, so the path checked is the one removed as
  // far as other holders of this lock are concerned. The callback returns only a status, hence the
  // flag captured by reference.
  TRY_STATUS(ms::WithSkillNamesLocked({name}, [&]() -> base::Status {
    TRY(auto items, ms::ListGroupedSkills(ctx, ""));
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const auto& i) { return i.Name == name; });
    if (it == items.end()) return base::Ok();
    // A prefix match alone would also accept a sibling directory whose name merely starts with the
    // same text, so the exact position is checked below.
    if (!it->Path.starts_with(ms::UserSkillDir()) &&
        !it->Path.starts_with(ms::UserDisabledSkillDir())) {
      return base::Fail("skill not in user skill dir, path: " + it->Path);
    }
    const std::string dir = ms::GetSkillDir(*it);
    const std::string parent = ParentOf(dir);
    const std::string source = fs::path(parent).filename().string();
    const std::string half = ParentOf(parent);
    // The directory must sit exactly two levels below a user root. For ROOT/user/foo, `source` is
    // "user" and `half` is ROOT; for ROOT/user/foo/bar, `source` is "foo" and the deletion is
    // refused.
    if ((source != "official" && source != "user") ||
        (half != base::CleanPath(ms::UserSkillDir()) &&
         half != base::CleanPath(ms::UserDisabledSkillDir()))) {
      return base::Fail("skill path invalid: " + it->Path);
    }
    // Runs before the files go: if it fails, the directory is untouched and the deletion can be
    // tried again.
    if (auto st =
            CancelInProgressSecurityTasksForSkill(ctx, name, it->ContentSha256);
        !st) {
      return base::Fail(base::Wrap(std::move(st).error(),
                                   "cancel in-progress security tasks failed"));
    }
    std::error_code ec;
    // If the directory itself is a link, remove_all removes the link and not its target.
    fs::remove_all(dir, ec);
    if (ec) {
      return base::Fail(base::Wrap(base::PathError("remove", dir, ec.value()),
                                   "remove skill dir failed"));
    }
    (void)ms::RemoveSkillCategoryEntry(name);
    // Set once the directory is gone; the result of removing the category entry is ignored and
    // does not change the outcome.
    deleted = true;
    return base::Ok();
  }));
  return deleted;
}

}  // namespace halvorn::apis::service::skill
