#include "halvorn/apis/service/skill/local_import.h"

#include <fmt/format.h>
#include <stdio.h>

#include <filesystem>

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

// The last element of a client's file name ("/" and "\" both end one).
std::string BaseName(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name
                                                     : name.substr(slash + 1));
}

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
  TRY_STATUS(ms::WithSkillNamesLocked({item.Name}, [&]() -> base::Status {
    TRY_STATUS(ensureImportableSkillNames("", {item}, overwrite, ""));
    TRY_STATUS(MakeTargetRoot(target_root));
    if (file_name != ms::kSkillFile) {
      const std::string md = tmp + "/" + ms::kSkillFile;
      if (::rename(stored.c_str(), md.c_str()) != 0) {
        return base::Fail(base::Wrap(base::PathError("rename", stored, errno),
                                     "rename skill file failed"));
      }
    }
    TRY(std::string sha, Fingerprint(tmp));
    TRY_STATUS(StampSha(tmp, item.Name, sha));
    const std::string dest = ms::JoinPath(target_root, item.Name);
    TRY_STATUS(CopySkillDir(tmp, dest));
    item.ContentSha256 = sha;
    item.Path = dest + "/" + ms::kSkillFile;
    item.Scope = ms::parseSkillScope(dest);
    item.Source = ms::kSourceUser;
    item.Enabled = false;
    return base::Ok();
  }));
  std::vector<Item> items{item};
  TRY_STATUS(startImportScans(ctx, items, kSecurityCacheByHash));
  return items;
}

base::Result<std::vector<Item>> ImportZip(const base::Context& ctx,
                                          const std::string& stored,
                                          const std::string& target_root,
                                          bool overwrite) {
  TRY(base::Scratch unpacked, unzipSkillArchive(stored));
  TRY(auto files, ms::findSkillFiles(unpacked.path()));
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
        for (auto item : items) {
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

base::Result<std::vector<Item>> ImportSkillFromLocal(
    const base::Context& ctx, const std::vector<UploadedFile>& files,
    bool overwrite) {
  if (files.empty()) return base::Fail("no files to import");
  const UploadedFile& file = files.front();
  const std::string name = BaseName(file.Filename);
  const std::string ext = Extension(name);
  if (file.Data.size() > kMaxUploadBytes) {
    return base::Fail(
        CodedError(kCodeTooLarge,
                   fmt::format("file too large: {} bytes, max allowed is 30 MB",
                               file.Data.size())));
  }
  auto tmp = MakeWorkspaceTempDir(kImportScratchPrefix);
  if (!tmp) {
    return base::Fail(
        base::Wrap(std::move(tmp).error(), "create temp dir failed"));
  }
  // A name that is no plain file name cannot be stored as one.
  if (name.empty() || name == "." || name == "..") {
    return base::Fail(UnsupportedType(name, ext));
  }
  const std::string stored = tmp->path() + "/" + name;
  TRY_STATUS(base::WriteFileAtomic(stored, file.Data));
  const std::string target_root =
      ms::JoinPath(ms::UserDisabledSkillDir(), ms::kSourceUser);
  if (ext == ".md") {
    return ImportMarkdown(ctx, tmp->path(), stored, name, target_root,
                          overwrite);
  }
  if (ext == ".zip") return ImportZip(ctx, stored, target_root, overwrite);
  return base::Fail(UnsupportedType(name, ext));
}

}  // namespace halvorn::apis::service::skill
