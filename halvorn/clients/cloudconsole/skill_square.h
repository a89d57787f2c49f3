// The cloud skill square: listing, details, files, artifacts and labels,
// each entry's local install status, and a cache of the last full listing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/mods/skill/types/types.h"

namespace halvorn::clients::cloudconsole {

inline constexpr char kInstalled[] = "installed";
inline constexpr char kUpdatable[] = "updatable";
inline constexpr char kNotInstalled[] = "not_installed";

struct Label {
  std::string LabelCode;  // "labelCode"
  std::string LabelName;  // "labelName"
};

struct AuthorInfo {
  std::string AuthorId;    // "authorId"
  std::string AuthorName;  // "authorName"
};

// A member of a combination skill, as the square describes it.
struct EmbeddedSkill {
  std::string Code, Name, SkillName, Remark, Description, ZipStovikUrl;
  base::OrderedJson FileTree;  // any JSON; null when absent
};

struct SkillItem {
  AuthorInfo Author;  // "authorInfo"
  bool Builtin = false;
  std::string StovikZipURL;
  std::string CertificationType;
  std::string Code;
  std::string ConnectorCode;
  int64_t CreateTime = 0;
  std::string Description;
  std::string Icon;
  bool InternalOnly = false;
  std::vector<Label> Labels;
  std::string Name;
  std::string Remark;
  std::string SkillName;
  std::vector<std::string> ServerProtocol;
  std::string Status;
  int64_t UpdateTime = 0;
  int64_t UsedCount = 0;
  std::string Version;
  std::string BuiltinInitStatus;
  bool IsCombinationSkill = false;
  std::vector<EmbeddedSkill> EmbeddedSkills;
  std::string InstallStatus;  // set by this client
  bool Enabled = false;       // from the local skill when installed
};

struct SkillDetail {
  AuthorInfo Author;
  bool Builtin = false;
  std::string CertificationType;
  std::string ChangeLog;
  std::string Code;
  int64_t CreateTime = 0;
  std::string Description;
  base::OrderedJson FileTree;  // passed on unchanged
  std::string Icon;
  bool InternalOnly = false;
  std::vector<Label> Labels;
  std::string Name;
  std::string Remark;
  std::vector<std::string> ServerProtocol;
  std::string SkillName;
  std::string Status;
  int64_t UpdateTime = 0;
  int64_t UsedCount = 0;
  std::string Version;
  std::string ZipStovikUrl;
  bool IsCombinationSkill = false;
  std::vector<EmbeddedSkill> EmbeddedSkills;
  std::string BuiltinInitStatus;
  std::string InstallStatus;
};

struct ListSkillsRequest {
  std::string Keyword;  // keys left out when empty
  std::string LabelCode;
  std::vector<std::string> LabelCodes;
  std::string AppVersion;
};
struct GetSkillRequest {
  std::string SkillCode;
};
struct GetSkillArtifactRequest {
  std::string SkillCode;
};
struct GetLabelRequest {
  std::string Scene;
};
struct GetSkillFileRequest {
  std::string SkillCode;
  std::vector<std::string> FileNameList;
};

struct ListSkillsResponse {
  int64_t Code = 0;
  std::string Message;
  std::vector<SkillItem> Result;
};
struct GetSkillDetailResponse {
  int64_t Code = 0;
  std::string Message;
  SkillDetail Result;
};

struct CachedSkillSquareInfo {
  std::string Code, InstallStatus, Name, Remark, Icon, StovikZipURL,
      LatestVersion;
  std::vector<Label> Labels;
  AuthorInfo Author;
  bool Builtin = false;
  bool InternalOnly = false;
  std::string BuiltinInitStatus;
  bool IsCombinationSkill = false;
  std::optional<std::map<std::string, EmbeddedSkill>> EmbeddedSkillMap;
};

base::OrderedJson ToJson(const SkillItem& s);
base::OrderedJson ToJson(const SkillDetail& s);
base::OrderedJson ToJson(const ListSkillsResponse& r);
base::OrderedJson ToJson(const GetSkillDetailResponse& r);
base::OrderedJson ToJson(const ListSkillsRequest& r);

base::Result<ListSkillsResponse> ListSkills(
    const base::Context& ctx, ListSkillsRequest req,
    const mods::skill::types::LocalSkillMaps& maps);
base::Result<GetSkillDetailResponse> GetSkillDetail(
    const base::Context& ctx, const GetSkillRequest& req,
    const mods::skill::types::LocalSkillMaps& maps);
base::Result<base::OrderedJson> GetSkillFile(const base::Context& ctx,
                                             const GetSkillFileRequest& req);
base::Result<base::OrderedJson> GetLabelList(const base::Context& ctx,
                                             const GetLabelRequest& req);
base::Result<base::OrderedJson> GetSkillArtifact(
    const base::Context& ctx, const GetSkillArtifactRequest& req);

std::string GetInstallStatus(
    const std::string& name, const std::string& square_version,
    const std::map<std::string, mods::skill::types::Item>& local);
// Whether `square` is a later version than `local`; unreadable: false.
bool IsVersionGreater(std::string_view square, std::string_view local);

std::pair<CachedSkillSquareInfo, bool> GetCachedSkillSquareInfoBySkillName(
    std::string_view name);
std::map<std::string, CachedSkillSquareInfo> GetCachedSkillSquareInfo();

// Whether this user may see internal-only skills: the staff probe, or the
// answer set for tests.
bool IsInternalUser(const base::Context& ctx);

// Tests: the internal-user answer, and an empty cache.
void SetInternalUserProbeForTest(
    std::function<bool(const base::Context&)> probe);
void ResetSkillSquareCacheForTest();

}  // namespace halvorn::clients::cloudconsole
