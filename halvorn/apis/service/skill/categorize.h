// Categorisation of skills that do not come from the skill square: the desk
// gateway's LLM tool endpoint is asked for the categories of a skill's name
// and description, in the background (at most 4 requests at once per
// submission), and the answer goes into the category file.
//
// Settings, read once when the client is first needed:
//   KESTOV_SKILL_CATEGORY_URL    the endpoint (full URL: https, plain http
//                                only to a loopback host); default: the desk
//                                gateway origin + kCategoryPath
//   KESTOV_SKILL_CATEGORY_TOKEN  the tool's bearer token; none is built in,
//                                and without it none is sent
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/mods/skill/types/types.h"

namespace halvorn::apis::service::skill {

inline constexpr char kEnvSkillCategoryURL[] = "KESTOV_SKILL_CATEGORY_URL";
inline constexpr char kEnvSkillCategoryToken[] = "KESTOV_SKILL_CATEGORY_TOKEN";
inline constexpr char kCategoryPath[] =
    "/gateway/v2/tools/wrenfield/chat/completions";

// Starts the categorisation of `items` (Name, Description) and returns at
// once; results are saved with UpsertSkillCategory, failures logged.
void SubmitCategoryRequestsAsync(const base::Context& ctx,
                                 std::vector<mods::skill::types::Item> items);
// Submits every installed skill that has no category yet.
void ReconcileMissingSkillCategories(const base::Context& ctx);

// ---- The request and its reply.

// "name: <name>\ndescription: <description>", both trimmed.
std::string buildFrontmatterQuery(std::string_view name,
                                  std::string_view description);
// The categories of one skill: trimmed, blanks dropped, order kept.
base::Result<std::vector<std::string>> requestSkillCategory(
    const base::Context& ctx, const mods::skill::types::Item& item);

// One reply shape of the endpoint; every field optional.
struct categoryAPIResp {
  std::string skill_name;
  std::vector<std::string> category;
  std::string answer;
  std::optional<base::OrderedJson> result, data, message;
};
// The first non-empty `category` of: the reply, its `answer` text, its
// `result`, `data` or `message` (an object, or a string holding one).
base::Result<std::vector<std::string>> parseCategoryFromBody(
    std::string_view body);
std::optional<std::vector<std::string>> tryExtractCategoryRaw(
    const base::OrderedJson& raw);
std::optional<std::vector<std::string>> tryExtractCategoryString(
    std::string_view text);

// ---- Tests.

// The next request reads the settings again; `device_id` replaces the
// device-id source (null: the machine's).
void ResetCategoryClientForTest(
    std::function<base::Result<std::string>()> device_id = nullptr);
// Waits until every submission started so far has finished.
void WaitCategoryRequestsForTest();

}  // namespace halvorn::apis::service::skill
