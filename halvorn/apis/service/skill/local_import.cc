/*
 * Turns an uploaded Markdown file or zip into disabled skills in the user tree. ReceiveUpload must
 * come first: it streams the bytes into a scratch folder and records their count and whether the
 * file was kept. ImportSkillFromLocal then refuses what is too large or of another type and passes
 * the rest on by extension. Both import paths check the skill names, take the locks on them, stamp
 * a content hash into the scratch copy, copy it to its place and start the scans after the locks
 * are released.
 */
#include "halvorn/apis/service/skill/local_import.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/fd.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "halvorn/apis/service/skill/import.h"
#include "halvorn/apis/service/skill/names.h"
#include "halvorn/apis/service/skill/security.h"
#include "halvorn/apis/service/skill/sources.h"
#include "halvorn/clients/security/security.h"
#include "halvorn/mods/skill/catalogue.h"
#include "halvorn/mods/skill/locks.h"
#include "halvorn/mods/skill/roots.h"

namespace halvorn::apis::service::skill {

namespace fs = std::filesystem;
namespace ms = mods::skill;

namespace {

// An upload is read into its scratch folder this much at a time.
constexpr size_t kUploadReadSize = 64 * 1024;

// The last element of a client's file name ("/" and "\" both end one).
std::string BaseName(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name
                                                     : name.substr(slash + 1));
}

// Keeps the dot and the case: "a.b.zip" gives ".zip", "readme.MD" gives ".MD", and a name without
// a dot gives an empty string.
std::string Extension(const std::string& base) {
  auto dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

// Created only once an import is about to copy: a refused one leaves the
// trees exactly as they were.
base::Status MakeTargetRoot(const std::string& target_root) {
  std::error_code ec;
  fs::create_directories(target_root, ec);
  if (ec) {
    return base::Fail(
        base::Wrap(base::PathError("mkdir", target_root, ec.value()),
                   "create target dir failed"));
  }
  return base::Ok();
}

base::Error InvalidName(const std::string& name, const std::string& path) {
  return CodedError(kCodeInvalidName, fmt::format("invalid skill name {} in {}",
                                                  base::QuoteText(name), path));
}

base::Result<std::string> Fingerprint(const std::string& dir) {
  auto sha = clients::security::ContentSha256(dir);
  if (!sha) {
    return base::Fail(
        base::Wrap(std::move(sha).error(), "compute content sha256 failed"));
  }
  return *sha;
}

// Writes metadata that holds only the hash, into the scratch folder, so that the later copy
// carries it along.
base::Status StampSha(const std::string& dir, const std::string& name,
                      const std::string& sha) {
  ms::types::Metadata meta;
  meta.ContentSha256 = sha;
  if (auto st = ms::writeSkillMetadata(dir, meta); !st) {
    return base::Failf("write skill contentSha256 failed for {}: {}", name,
                       st.error().message());
  }
  return base::Ok();
}

// The scratch folder itself becomes the skill's folder: the upload is renamed in place, hashed,
// stamped and then copied whole under the name from its header.
base::Result<std::vector<Item>> ImportMarkdown(const base::Context& ctx,
                                               const std::string& tmp,
                                               const std::string& stored,
                                               const std::string& file_name,
                                               const std::string& target_root,
                                               bool overwrite) {
  TRY(Item item, ms::parseSkillEntry(stored, ""));
  if (!validSkillName(item.Name)) {
    return base::Fail(InvalidName(item.Name, stored));
  }
  // The check for an existing skill and the copy share one hold of the name's lock, so no other
  // import that takes the lock can claim the name between them.
  TRY_STATUS(ms::WithSkillNamesLocked({item.Name}, [&]() -> base::Status {
    TRY_STATUS(ensureImportableSkillNames("", {item}, overwrite, ""));
    TRY_STATUS(MakeTargetRoot(target_root));
    // A file sent as "my-skill.md" has to become SKILL.md before the folder is hashed and copied;
    // one already called that needs no rename.
    if (file_name != ms::kSkillFile) {
      const std::string md = tmp + "/" + ms::kSkillFile;
      if (::rename(stored.c_str(), md.c_str()) != 0) {
        return base::Fail(base::Wrap(base::PathError("rename", stored, errno),
                                     "rename skill file failed"));
      }
    }
    // Hashed before StampSha adds its metadata to the same folder.
    TRY(std::string sha, Fingerprint(tmp));
    TRY_STATUS(StampSha(tmp, item.Name, sha));
    const std::string dest = ms::JoinPath(target_root, item.Name);
    TRY_STATUS(CopySkillDir(tmp, dest));
    item.ContentSha256 = sha;
    item.Path = dest + "/" + ms::kSkillFile;
    item.Scope = ms::parseSkillScope(dest);
    item.Source = ms::kSourceUser;
    // An upload is switched off whatever its own header says.
    item.Enabled = false;
    return base::Ok();
  }));
  std::vector<Item> items{item};
  TRY_STATUS(startImportScans(ctx, items, kSecurityCacheByHash));
  return items;
}

// Reads and checks each skill in the archive before the first copy, so one bad name or clash
// refuses the whole upload. The locks on all the names are taken together and held until the last
// skill is copied.
base::Result<std::vector<Item>> ImportZip(const base::Context& ctx,
                                          const std::string& stored,
                                          const std::string& target_root,
                                          bool overwrite) {
  // Holds the unpacked files until the function returns; the paths in items point into it.
  TRY(base::Scratch unpacked, unzipSkillArchive(stored));
  TRY(auto files, ms::findSkillFiles(unpacked.fd_path()));
  if (files.empty()) {
    return base::Fail(CodedError(kCodeNoSkill, "no SKILL.md found in zip"));
  }
  std::vector<Item> items;
  for (const auto& md : files) {
    TRY(Item item, ms::parseSkillEntry(md, ""));
    if (!validSkillName(item.Name)) {
      return base::Fail(InvalidName(item.Name, md));
    }
    items.push_back(std::move(item));
  }
  std::vector<Item> installed;
  TRY_STATUS(ms::WithSkillNamesLocked(
      skillNamesFromItems(items), [&]() -> base::Status {
        TRY_STATUS(ensureImportableSkillNames("", items, overwrite, ""));
        TRY_STATUS(MakeTargetRoot(target_root));
        // Works on a copy, so items keeps the scratch paths while installed collects the final
        // ones.
        for (auto item : items) {
          // The parsed item points at its SKILL.md; the skill is the folder around it, whatever
          // that folder is called in the archive.
          const std::string dir =
              fs::path(base::CleanPath(item.Path)).parent_path().string();
          TRY(std::string sha, Fingerprint(dir));
          TRY_STATUS(StampSha(dir, item.Name, sha));
          const std::string dest = ms::JoinPath(target_root, item.Name);
          TRY_STATUS(CopySkillDir(dir, dest));
          item.ContentSha256 = sha;
          item.Path = dest;
          item.Scope = ms::parseSkillScope(dest);
          item.Source = ms::kSourceUser;
          item.Enabled = false;
          installed.push_back(std::move(item));
        }
        return base::Ok();
      }));
  TRY_STATUS(startImportScans(ctx, installed, kSecurityCacheByHash));
  return installed;
}

// Names the types an upload may have, so the user knows what to send.
base::Error UnsupportedType(const std::string& name, const std::string& ext) {
  const std::string what =
      ext.empty() ? base::QuoteText(name) + " (no extension)" : ext;
  return CodedError(
      kCodeUnsupportedType,
      fmt::format("unsupported file type: {}; upload a skill as a .md file "
                  "or a .zip archive",
                  what));
}

}  // namespace

// Reads the source to its end even when the file will not be kept, so that Size is the full count.
// An upload of a wrong type or size is not an error here; ImportSkillFromLocal refuses it later
// from Size and Stored.
base::Result<UploadedFile> ReceiveUpload(std::string filename,
                                         const UploadSource& read) {
  UploadedFile file{.Filename = std::move(filename)};
  auto dir = MakeWorkspaceTempDir(kImportScratchPrefix);
  if (!dir) {
    return base::Fail(
        base::Wrap(std::move(dir).error(), "create temp dir failed"));
  }
  file.Dir.emplace(std::move(*dir));
  const std::string name = BaseName(file.Filename);
  const std::string ext = Extension(name);
  // Made in the folder held open, never through a path a link could turn.
  base::Fd out;
  // For other extensions no file is opened, and the loop below only counts the bytes.
  if (ext == ".md" || ext == ".zip") {
    out.Reset(::openat(file.Dir->fd(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0644));
    if (!out.valid()) {
      return base::Fail(
          base::PathError("open", file.Dir->path() + "/" + name, errno));
    }
  }
  auto buf = std::make_unique_for_overwrite<char[]>(kUploadReadSize);
  for (;;) {
    TRY(size_t n, read(buf.get(), kUploadReadSize));
    if (n == 0) break;
    file.Size += n;
    // Reached for an unsupported type from the start, and for an oversized file once its partial
    // copy has been dropped.
    if (!out.valid()) continue;
    // Tested before the write, so the stored file never grows past the limit; exactly 31457280
    // bytes still pass.
    if (file.Size > kMaxUploadBytes) {  // refused: only counted from here
      out.Reset();
      ::unlinkat(file.Dir->fd(), name.c_str(), 0);
      continue;
    }
    TRY_STATUS(
        base::WriteAll(out.get(), buf.get(), n, file.Dir->path() + "/" + name));
  }
  // The descriptor is still open only if the type was accepted and the limit kept, so an empty .md
  // file counts as stored with a size of 0.
  file.Stored = out.valid();
  return file;
}

base::Result<std::vector<Item>> ImportSkillFromLocal(const base::Context& ctx,
                                                     const UploadedFile& file,
                                                     bool overwrite) {
  const std::string name = BaseName(file.Filename);
  const std::string ext = Extension(name);
  // The size comes first: an oversized file has also lost its stored copy and would otherwise be
  // reported as an unsupported type.
  if (file.Size > kMaxUploadBytes) {
    return base::Fail(
        CodedError(kCodeTooLarge,
                   fmt::format("file too large: {} bytes, max allowed is 30 MB",
                               file.Size)));
  }
  if (!file.Stored || !file.Dir) return base::Fail(UnsupportedType(name, ext));
  // Everything in the scratch folder is reached through its descriptor.
  const std::string tmp = file.Dir->fd_path();
  const std::string stored = tmp + "/" + name;
  const std::string target_root =
      ms::JoinPath(ms::UserDisabledSkillDir(), ms::kSourceUser);
  if (ext == ".md") {
    return ImportMarkdown(ctx, tmp, stored, name, target_root, overwrite);
  }
  // A stored file ends in .md or .zip, so only a zip is left here.
  return ImportZip(ctx, stored, target_root, overwrite);
}

}  // namespace halvorn::apis::service::skill
