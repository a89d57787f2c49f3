// The records in which skills are shown to the interface, kept beside their
// files and exchanged with the console client.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace halvorn::mods::skill::types {

struct SecTask;

// The security state attached to a listed skill.
struct SecurityInfo {
  std::string TaskID;      // "taskId", omitted when empty
  std::string Status;      // "status"
  std::string Confidence;  // "confidence", omitted when empty
  std::string Describe;    // "describe", omitted when empty
  std::string Decision;    // "decision"
  int64_t RetryCount = 0;  // "retryCount", omitted when 0
  int64_t MaxRetry = 0;    // "maxRetry", omitted when 0
  std::string LastError;   // "lastError", omitted when empty
  int64_t UpdatedAt = 0;   // "updatedAt" (Unix ms), omitted when 0
  std::optional<base::OrderedJson>
      Detail;                   // "detail", raw JSON, omitted when absent
  bool IsLegacyPassed = false;  // "isLegacyPassed", omitted when false
};

// The fields a task row gives; `Detail` and `IsLegacyPassed` are left to the
// caller.
SecurityInfo SecurityInfoFromTask(const SecTask& task);

// A member of a skill group.
struct EmbeddedSkill {
  std::string Name;
  std::string DisplayName;
  std::string Remark;
  std::string Description;
  std::vector<std::string> Files;  // omitted when empty
  std::string SkillPath;           // the member's SKILL.md; never serialised
};

// One skill, or one skill group, as listed to the interface.
struct Item {
  std::string Name;
  std::string Description;  // omitted when empty
  std::string Path;
  std::string Scope;
  std::string Trigger;  // omitted when empty
  std::string Source;
  bool Enabled = false;
  bool VarnelInternalOnly = false;
  std::string Version;
  std::string LatestVersion;     // omitted when empty
  base::OrderedJson Labels;      // any JSON; null when unset
  base::OrderedJson AuthorInfo;  // any JSON; omitted when null
  std::string DisplayName;
  std::string Icon;
  std::string Remark;
  std::string StovikZipURL;  // omitted when empty
  std::string SkillCode;     // omitted when empty
  std::string InstallStatus;
  std::optional<SecurityInfo> Security;  // omitted when absent
  std::string ContentSha256;             // omitted when empty
  std::string GroupName;                 // omitted when empty
  std::string GroupVersion;              // omitted when empty
  bool IsCombinationSkill = false;
  std::vector<EmbeddedSkill> EmbeddedSkills;  // omitted when empty
};

// The content of a skill's _meta.json; every key omitted when empty.
struct Metadata {
  std::string Version;
  bool VarnelInternalOnly = false;
  std::string ContentSha256;
  std::string GroupName;
  std::string GroupVersion;
};

// The YAML front matter of a skill's SKILL.md.
struct Frontmatter {
  std::string Name;
  std::string Description;
  std::string Trigger;
  std::string When;
};

// The locally installed single skills and skill groups, by name.
struct LocalSkillMaps {
  std::map<std::string, Item> SkillMap;
  std::map<std::string, Item> SkillGroupMap;

  std::map<std::string, Item>& Select(bool is_group) {
    return is_group ? SkillGroupMap : SkillMap;
  }
  const std::map<std::string, Item>& Select(bool is_group) const {
    return is_group ? SkillGroupMap : SkillMap;
  }
};

// JSON in the keys above, in declaration order. The decoders accept any key
// order, ignore unknown keys and fail on a value of the wrong type.
void to_json(base::OrderedJson& j, const SecurityInfo& v);
void to_json(base::OrderedJson& j, const EmbeddedSkill& v);
void to_json(base::OrderedJson& j, const Item& v);
void to_json(base::OrderedJson& j, const Metadata& v);
base::Result<SecurityInfo> SecurityInfoFromJson(const base::OrderedJson& j);
base::Result<EmbeddedSkill> EmbeddedSkillFromJson(const base::OrderedJson& j);
base::Result<Item> ItemFromJson(const base::OrderedJson& j);
base::Result<Metadata> MetadataFromJson(const base::OrderedJson& j);

}  // namespace halvorn::mods::skill::types
