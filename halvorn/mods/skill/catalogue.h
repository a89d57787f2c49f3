// The catalogue of installed skills: reading SKILL.md headers and
// _meta.json, the flat and grouped listings of the six listing directories,
// their decoration with square information and security state, and the
// name search. Everything here only reads, except writeSkillMetadata.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/mods/skill/types/sectask.h"
#include "halvorn/mods/skill/types/types.h"

namespace halvorn::mods::skill {

using types::EmbeddedSkill;
using types::Item;
using types::LocalSkillMaps;
using types::Metadata;

inline constexpr char kSkillFile[] = "SKILL.md";
inline constexpr char kMetaFile[] = "_meta.json";
inline constexpr char kScopeGlobal[] = "global";
inline constexpr char kScopeProject[] = "project";
inline constexpr char kSourceOfficial[] = "official";
inline constexpr char kSourceUser[] = "user";

// ---- Listings.
base::Result<std::vector<Item>> ListSkills(const base::Context& ctx,
                                           const std::string& name_filter);
base::Result<std::vector<Item>> ListGroupedSkills(
    const base::Context& ctx, const std::string& name_filter);
// One listing directory, undecorated except for the square rule; a missing
// directory lists nothing.
base::Result<std::vector<Item>> listSkillsInDir(const std::string& dir);
base::Result<std::vector<Item>> listGroupedSkillsInDir(const std::string& dir);

// ---- Reading one skill.
base::Result<Item> parseSkillEntry(const std::string& skill_md,
                                   const std::string& fallback_name);
base::Result<Item> parseSkillEntryWithGroupFallback(
    const std::string& listing_dir, const std::string& skill_md,
    const std::string& fallback_name);
// nullopt: the directory is no group.
base::Result<std::optional<Item>> buildGroupedSkillItem(
    const std::string& group_dir);

struct FrontmatterFields {
  std::string Name, Description, Trigger;
};
FrontmatterFields parseSkillFrontmatter(std::string_view text);
std::string extractTriggerFromBody(std::string_view text);

Metadata parseMetadataFile(const std::string& path);
base::Status writeSkillMetadata(const std::string& skill_dir,
                                const Metadata& meta);

// ---- Path rules (plain text comparison on the path as given).
std::string parseSkillScope(const std::string& path);
std::string parseSkillSource(const std::string& path);
bool parseSkillEnable(const std::string& path);
std::optional<std::string> directSkillGroupDir(const std::string& listing_dir,
                                               const std::string& skill_md);

// ---- Decoration.
void attachSquareInfoToSkill(Item& item, const std::string& lookup_name);
void attachSecurityInfo(const base::Context& ctx, std::vector<Item>& items);
types::SecurityInfo toSecurityInfo(const types::SecTask& row);
std::optional<base::OrderedJson> parseSecurityDetail(std::string_view raw);

std::vector<Item> filterSkillsByAudience(std::vector<Item> items,
                                         bool include_internal);
std::vector<Item> dedupeSkillItems(std::vector<Item> items);

// ---- Name search.
std::vector<Item> filterSkillsByName(std::vector<Item> items,
                                     const std::string& filter);
bool skillSearchTextMatches(std::string_view name, std::string_view description,
                            std::string_view display_name,
                            std::string_view remark, std::string_view keyword);
std::string normalizeSearchText(std::string_view text);
std::string collapseSpaces(std::string_view text);

// ---- Helpers.
// The group directory for a group, else the parent of `path`.
std::string GetSkillDir(const Item& item);
LocalSkillMaps SkillListToMap(const std::vector<Item>& items);
// Absolute paths of every file named SKILL.md below root, lexical order.
base::Result<std::vector<std::string>> findSkillFiles(const std::string& root);

// Whether the user may see internal-only skills; tests may replace it.
bool IsInternalUser(const base::Context& ctx);

}  // namespace halvorn::mods::skill
